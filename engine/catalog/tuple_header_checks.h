#pragma once
// The checks every heap tuple passes before a classifier looks at its transaction ids: the
// location, the header's internal consistency and the summary of its fields. Shared by the
// fragment classifier and the classifier of proven direct copies so both refuse the same
// headers. Pure functions; no state, thread-safe.

#include <cstddef>
#include <cstdint>

#include "catalog/tuple_visibility.h"

namespace zediz::internal {

// t_infomask bits read by the classifiers (PostgreSQL 16 htup_details.h).
inline constexpr std::uint16_t kHeapHasNull = 0x0001;
inline constexpr std::uint16_t kHeapHasOidOld = 0x0008;
inline constexpr std::uint16_t kHeapXmaxKeyShrLock = 0x0010;
inline constexpr std::uint16_t kHeapXmaxExclLock = 0x0040;
inline constexpr std::uint16_t kHeapXmaxLockOnly = 0x0080;
inline constexpr std::uint16_t kHeapXminCommitted = 0x0100;
inline constexpr std::uint16_t kHeapXminInvalid = 0x0200;
inline constexpr std::uint16_t kHeapXminFrozen = kHeapXminCommitted | kHeapXminInvalid;
inline constexpr std::uint16_t kHeapXmaxCommitted = 0x0400;
inline constexpr std::uint16_t kHeapXmaxInvalid = 0x0800;
inline constexpr std::uint16_t kHeapXmaxIsMulti = 0x1000;
inline constexpr std::uint16_t kHeapMovedBits = 0xC000;
// t_infomask2: attribute count and the two bits no PostgreSQL 16 server sets.
inline constexpr std::uint16_t kHeapNattsMask = 0x07FF;
inline constexpr std::uint16_t kHeapInfomask2Unused = 0x1800;

enum class TupleHeaderCheck {
    ok,                // summary filled
    location_invalid,  // tuple absent, length outside 23..8192, line pointer or block out of range
    header_corrupt,    // inconsistent header or a ctid outside the relation
};

// Checks the tuple at `location` and, when it passes, fills `summary` (xmin, xmax, both
// infomasks, ctid and ctid_is_self; the update xid is left to the classifier). `summary` is
// reset first on every call. A tuple with no attributes is corrupt unless
// `allow_zero_attributes` is set and it has no null bitmap. Reads at most the first 23 bytes.
TupleHeaderCheck check_tuple_header(const std::uint8_t* tuple, std::size_t length,
                                    const TupleLocation& location, bool allow_zero_attributes,
                                    TupleHeaderSummary& summary);

// The lock-only bit, or an exclusive lock alone that is no multixact.
inline bool xmax_locked_only(std::uint16_t infomask) {
    return (infomask & kHeapXmaxLockOnly) != 0 ||
           (infomask & (kHeapXmaxIsMulti | kHeapXmaxExclLock | kHeapXmaxKeyShrLock)) ==
               kHeapXmaxExclLock;
}

// xmax committed, multixact, lock-only or either lock bit: an xmax that claims to be valid.
inline bool xmax_mask_claims_valid(std::uint16_t infomask) {
    return (infomask & (kHeapXmaxCommitted | kHeapXmaxIsMulti | kHeapXmaxLockOnly |
                        kHeapXmaxExclLock | kHeapXmaxKeyShrLock)) != 0;
}

}  // namespace zediz::internal
