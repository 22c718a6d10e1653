#pragma once
// The header of one heap tuple as a visibility judgement read it. Produced by the tuple
// visibility classifiers (direct and fragment sources) and carried by the TOAST recovery
// context as the parent tuple's header. All members are 0 and false unless the header
// checks passed.

#include <cstdint>

namespace zediz::internal {

struct TupleHeaderSummary {
    std::uint32_t xmin = 0;
    std::uint32_t xmax = 0;
    std::uint16_t infomask = 0;
    std::uint16_t infomask2 = 0;
    std::uint32_t ctid_block = 0;
    std::uint16_t ctid_offset = 0;
    bool ctid_is_self = false;     // t_ctid names this tuple's own block and line pointer
    bool has_update_xid = false;   // xmax stands for an updating transaction
    std::uint32_t update_xid = 0;  // that transaction, when has_update_xid
};

// The fragment classifier's header is the same record.
using FragmentTupleHeader = TupleHeaderSummary;

}  // namespace zediz::internal
