#pragma once
// Decoded PostgreSQL 16 WAL records (see wal_record.h for the layout they come from).

#include <cstdint>
#include <vector>

namespace zediz::internal {

struct WalBlockRef {
    std::uint8_t block_id = 0;
    std::uint8_t fork = 0;
    std::uint8_t flags = 0;  // the raw fork_flags byte
    std::uint16_t data_length = 0;
    std::uint32_t tablespace = 0;
    std::uint32_t database = 0;
    std::uint32_t relfilenumber = 0;
    std::uint32_t block_number = 0;
    bool has_image = false;
    bool has_data = false;
    bool will_init = false;
    bool same_rel = false;
    std::uint16_t image_length = 0;
    std::uint16_t image_hole_offset = 0;
    std::uint16_t image_hole_length = 0;
    std::uint8_t image_info = 0;
    bool apply_image = false;
    std::vector<std::uint8_t> image;  // as stored: compressed or with its hole removed
    std::vector<std::uint8_t> data;
};

struct WalRecord {
    std::uint64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint64_t start_position = 0;
    std::uint64_t next_position = 0;
    std::uint32_t xl_tot_len = 0;
    std::uint32_t xl_xid = 0;
    std::uint64_t xl_prev = 0;
    std::uint8_t xl_info = 0;
    std::uint8_t xl_rmid = 0;
    std::uint32_t xl_crc = 0;
    std::uint32_t computed_crc = 0;
    bool crossed_page = false;
    bool prev_link_unverified = false;
    std::vector<WalBlockRef> block_refs;
    std::vector<std::uint8_t> main_data;
    std::vector<std::uint8_t> record_bytes;  // header included, page headers removed
};

}  // namespace zediz::internal
