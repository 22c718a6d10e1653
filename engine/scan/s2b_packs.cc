/*
 * Appends each distinct page to the current pack file and hands out its content id, while repeated
 * pages get the id they already have. Storing opens the first pack on demand and rolls over to a
 * new one when the current is full. The last pack is closed and recorded only by a separate
 * finishing call, which must follow the last store. The writer, the content map and the contents
 * list describe the same state and have to be passed together from call to call.
 */
#include "scan/s2b_packs.h"

#include <cstdio>
#include <string_view>

#include "foundation/durable_file.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "scan/s2b_artifact_read.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

constexpr uint64_t kPageSize = 8192;

}  // namespace

// Six digits is a minimum width, so ordinal 1234567 keeps all seven; the buffer has room for any
// 64-bit value.
std::string s2b_pack_file_name(int64_t ordinal) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(ordinal));
    return std::string("ZeDIZ_pages_") + digits + ".pack";
}

bool open_s2b_pack_file(S2bPackWriter& writer) {
    writer.stream.reset();
    writer.ordinal += 1;
    // Ids start at 1 so that 0 can mean that no pack is open.
    writer.pack_id = writer.ordinal + 1;
    writer.pages_in_pack = 0;
    writer.pack_path = s2b_pack_file_name(writer.ordinal);
    if (writer.stage_folder == pf::kNoHandle) return false;
    writer.stream = pf::open_at(writer.stage_folder, writer.pack_path,
                                pf::kOpenWrite | pf::kOpenCreateNew | pf::kOpenNoFollow);
    return writer.stream.valid();
}

bool finish_s2b_pack(S2bPackWriter& writer) {
    if (writer.pack_id == 0) return true;
    // Taken while the descriptor is still open; it is compared below with the file found under the
    // same name after closing.
    const FileIdentity written = pf::identity_of_handle(writer.stream.get());
    // The result of close counts too, since a write error may surface only there.
    if (!writer.stream || test_hook_fails("s2b_pack.finish") ||
        !pf::sync_handle(writer.stream.get()) || writer.stream.close() != 0) {
        writer.stream.reset();
        return false;
    }
    S2bPackRow row;
    row.id = writer.pack_id;
    row.ordinal = writer.ordinal;
    row.page_count = static_cast<int64_t>(writer.pages_in_pack);
    row.state = "complete";
    row.relative_path = "scan_s2b_v2/" + writer.scan_generation + "/" + writer.pack_folder_name +
                        "/" + writer.pack_path;
    pf::UniqueFd reread =
        pf::open_at(writer.stage_folder, writer.pack_path, pf::kOpenRead | pf::kOpenNoFollow);
    std::string digest;
    uint64_t hashed = 0;
    // The size must match the page count exactly: three pages must hash as 24576 bytes. This
    // catches a short or extended file before its row is recorded.
    if (!reread || !pf::identity_of_handle(reread.get()).same_as(written) ||
        !sha256_of_handle(reread.get(), digest, hashed) ||
        hashed != writer.pages_in_pack * kPageSize || hashed > kS2bPagesPerPack * kPageSize) {
        return false;
    }
    row.sha256 = digest;
    row.byte_size = static_cast<int64_t>(hashed);
    if (writer.packs != nullptr) writer.packs->push_back(row);
    // Marks the writer as having no open pack, so the next stored page opens one.
    writer.pack_id = 0;
    writer.pages_in_pack = 0;
    return true;
}

int64_t store_s2b_content(const WorkStore& store, S2bPackWriter& writer, S2bContentMap& map,
                          std::vector<RescuedPage>& contents,
                          const std::vector<S2bCandidate>& candidates, size_t position,
                          const std::vector<uint8_t>& bytes, std::string& error) {
    if (position >= candidates.size() || bytes.size() != kPageSize) {
        error = "s2b_v2_pack_write_failed";
        return 0;
    }
    const S2bCandidate& candidate = candidates[position];
    // The digest alone does not settle equality: the first candidate's page is read again and
    // compared. The stored position is an index, so all calls sharing a map must pass the same
    // candidate list.
    const auto found = map.find(candidate.artifact_sha256);
    if (found != map.end()) {
        std::vector<uint8_t> first;
        std::string read_error;
        if (!read_s2b_artifact(store, candidates[found->second.first_position], first,
                               read_error) ||
            first != bytes) {
            error = "s2b_v2_sha_collision";
            return 0;
        }
        return found->second.content_id;
    }
    if (writer.pack_id == 0 && !open_s2b_pack_file(writer)) {
        error = "s2b_v2_pack_open_failed";
        return 0;
    }
    // Checked before the page is placed, so a pack holds at most 32768 pages and the next page
    // starts the new pack at offset 0.
    if (writer.pages_in_pack >= kS2bPagesPerPack &&
        (!finish_s2b_pack(writer) || !open_s2b_pack_file(writer))) {
        error = "s2b_v2_pack_rollover_failed";
        return 0;
    }
    RescuedPage page;
    // Ids follow the list length, so the list must grow only here for them to stay unique.
    page.id = static_cast<int64_t>(contents.size()) + 1;
    page.sha256 = candidate.artifact_sha256;
    page.pack_id = writer.pack_id;
    // Uses the count before this page is added: the third page, with two already written, lands at
    // 16384.
    page.pack_offset = static_cast<int64_t>(writer.pages_in_pack * kPageSize);
    page.page_length = static_cast<int64_t>(kPageSize);
    page.pd_lsn = candidate.page_lsn;
    page.validation_state = "pg16_relation_page";
    page.header_fingerprint =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), 24));
    // The count, list and map change only after the write succeeds, so a failed write leaves no
    // entry pointing at missing bytes.
    if (test_hook_fails("s2b_pack.write") ||
        !pf::write_all(writer.stream.get(), bytes.data(), bytes.size())) {
        error = "s2b_v2_pack_write_failed";
        return 0;
    }
    writer.pages_in_pack += 1;
    contents.push_back(page);
    map.emplace(candidate.artifact_sha256, S2bContentEntry{page.id, position});
    return page.id;
}

}  // namespace zediz::internal
