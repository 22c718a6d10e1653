/*
 * Copies a fixture cluster, patches the control file and pg_xact segments of that copy, and
 * ingests it into a new task store. The pattern functions share pattern_byte: one fills segment
 * files with it, the other computes the status of a transaction id directly, without reading a
 * file.
 */
#include "support/moved_checkpoint_fixtures.h"

#include <gtest/gtest.h>

#include "manifest/datadir_ingest.h"
#include "pgformat/crc32c.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// Overwrites `width` bytes in place, lowest byte first: 0x0102 with width 4 becomes 02 01 00 00.
// The string must already reach at + width.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// One byte of the pattern: differs between neighbouring bytes, pages and segments.
std::uint8_t pattern_byte(std::uint32_t segment, std::uint32_t offset) {
    const std::uint32_t mixed = (segment * 0x9E3779B1u) ^ (offset * 0x85EBCA77u) ^ (offset >> 13);
    return static_cast<std::uint8_t>(mixed ^ (mixed >> 11) ^ (mixed >> 23));
}

}  // namespace

std::unique_ptr<MovedCheckpointCopy> ingest_with_moved_checkpoint(
    const std::string& cluster, std::uint64_t next_full_xid, std::uint32_t oldest_xid,
    const std::vector<std::pair<std::string, std::string>>& xact_files) {
    auto out = std::make_unique<MovedCheckpointCopy>();
    out->pgdata = out->tmp / "pgdata";
    copy_tree(pg16_data(cluster), out->pgdata);
    const fs::path control_path = out->pgdata / "global" / "pg_control";
    std::string control = read_file(control_path);
    put_le(control, 64, next_full_xid, 8);
    put_le(control, 84, oldest_xid, 4);
    // Must follow both edits above, because the checksum covers bytes 0 to 287, which include
    // them.
    put_le(control, 288, internal::crc32c(control.data(), 288), 4);
    // The copy keeps the modes of the fixture's files, so a read-only one needs owner write before
    // it can be rewritten.
    fs::permissions(control_path, fs::perms::owner_write, fs::perm_options::add);
    write_file(control_path, control);
    for (const auto& [name, bytes] : xact_files) {
        const fs::path file = out->pgdata / "pg_xact" / name;
        if (fs::exists(file)) fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        write_file(file, bytes);
    }
    out->task = open_task_store(out->tmp.path());
    out->ingest_result =
        internal::load_base_global_into_db(*out->task.store, {out->pgdata.string()}, {}, {});
    return out;
}

std::string patterned_xact_segment(std::uint32_t segment, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(pattern_byte(segment, static_cast<std::uint32_t>(i)));
    return bytes;
}

unsigned patterned_xact_status(std::uint32_t xid) {
    // Example: xid 1081349 is in segment 1 (xid >> 20), page 1 of it, byte 1, so offset 8193; its
    // low two bits are 1, so the status is bits 2 and 3 of that byte.
    const std::uint32_t offset = (((xid >> 15) << 13) & 0x3FFFFu) + ((xid >> 2) & 0x1FFFu);
    return (pattern_byte(xid >> 20, offset) >> ((xid & 3u) * 2)) & 3u;
}

}  // namespace zediz::testing
