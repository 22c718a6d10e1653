// libFuzzer target: the control-file check on an arbitrary buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pgformat/pg_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    // Inputs shorter than a control file are also tried padded, so the field checks and the
    // CRC are reached, not only the length refusal.
    zediz::internal::PgControlRecord record;
    if (zediz::internal::read_pg16_control_file(bytes.data(), bytes.size(), record)) {
        // The checkpoint counters are the bytes at their offsets, nothing else.
        const auto u32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(bytes[at]) |
                   static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                   static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                   static_cast<std::uint32_t>(bytes[at + 3]) << 24;
        };
        const std::uint64_t next_full = u32(64) | static_cast<std::uint64_t>(u32(68)) << 32;
        const std::uint64_t checkpoint = u32(32) | static_cast<std::uint64_t>(u32(36)) << 32;
        if (record.next_full_xid != next_full || record.checkpoint_lsn != checkpoint ||
            record.next_multi != u32(76) || record.next_multi_offset != u32(80) ||
            record.oldest_xid != u32(84) || record.oldest_multi != u32(92)) {
            std::abort();
        }
    }
    if (bytes.size() < zediz::internal::kPgControlReadSize) {
        bytes.resize(zediz::internal::kPgControlReadSize, 0);
        if (zediz::internal::read_pg16_control_file(bytes.data(), bytes.size(), record) &&
            (record.state != 1 || !record.abi_verified)) {
            std::abort();
        }
    }
    return 0;
}
