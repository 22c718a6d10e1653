/*
 * Walks the accepted pages run by run and decodes each run as a series of windows. The outer
 * function finds a run and wraps it in a page source; each window is then decoded piece by piece,
 * the decoder pulling pages through that source, and every piece's records go to the builder
 * before the next piece starts. What the window reports about its end and its errors decides the
 * page where the next one begins. A failed read stays recorded in the page source, so it is
 * checked after every piece.
 */
#include "scan/s2a_wal_windows.h"

#include <map>
#include <utility>

#include "pgformat/wal_record.h"

namespace zediz::internal {

namespace {

// Must stay a power of two, because the resume addresses are rounded down with the mask ~(kPage -
// 1).
constexpr uint64_t kPage = 8192;

// Adds in 64 bits and stops at the largest int32: 2147483640 plus 10 gives 2147483647 instead of
// wrapping to a negative count. The counter is expected to be non-negative.
int32_t add_count(int32_t counter, uint64_t more) {
    const uint64_t sum = static_cast<uint64_t>(counter) + more;
    return sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(sum);
}

// The pages of one run, read back on demand and kept only until the caller drops them.
class RunPages final : public WalPageLookup {
  public:
    // Keeps references to the page list and the reader, so both must outlive this object; begin is
    // inside the run, end is one past it.
    RunPages(const std::vector<AcceptedWalPage>& pages, size_t begin, size_t end,
             const AcceptedWalPageReader& read)
        : pages_(pages), begin_(begin), end_(end), read_(read) {}

    const WalPageEntry* find(uint64_t system_identifier, uint32_t timeline,
                             uint64_t address) override {
        // After one failed read every lookup answers null, even for cached pages, so the decode
        // cannot carry on past the failure.
        if (!error_.empty()) return nullptr;
        const WalPageEntry& first = pages_[begin_].entry;
        // The test against the first address comes before the subtraction, which would otherwise
        // wrap. With a first page at 16384, address 32768 gives index 2, the third page of the
        // run.
        if (system_identifier != first.system_identifier || timeline != first.timeline ||
            address < first.page_address || address % kPage != 0 ||
            (address - first.page_address) / kPage >= end_ - begin_) {
            return nullptr;
        }
        const auto cached = cache_.find(address);
        if (cached != cache_.end()) return &cached->second;
        const AcceptedWalPage& page = pages_[begin_ + (address - first.page_address) / kPage];
        std::array<uint8_t, 8192> bytes{};
        std::string error;
        if (!read_(page, bytes, error)) {
            error_ = error.empty() ? "s2a_artifact_read_failed" : error;
            return nullptr;
        }
        // The accepted entry supplies the identity and address; only the page bytes come from the
        // reader.
        WalPageEntry entry = page.entry;
        entry.page.assign(bytes.begin(), bytes.end());
        // Map nodes do not move when others are inserted, so a returned pointer holds until its
        // page is dropped.
        return &cache_.emplace(address, std::move(entry)).first->second;
    }

    void drop_below(uint64_t address) { cache_.erase(cache_.begin(), cache_.lower_bound(address)); }
    void drop_all() { cache_.clear(); }
    const std::string& error() const { return error_; }

  private:
    const std::vector<AcceptedWalPage>& pages_;
    size_t begin_, end_;
    const AcceptedWalPageReader& read_;
    std::map<uint64_t, WalPageEntry> cache_;
    std::string error_;
};

// What the steps after a window need of its decode.
struct WindowOutcome {
    bool clean = true;
    // Stays 0 when no piece reported an end.
    uint64_t end_position = 0;
    bool kept_any = false;
    // Meaningful only when kept_any is set.
    uint64_t last_end = 0;
};

bool decode_window(RunPages& source, const WalPageEntry& first, uint64_t run_end_address,
                   size_t piece_pages, WalIslandBuilder& builder, S2aEvidenceResult& result,
                   const CancelCallback& cancel, bool& cancelled, std::string& error,
                   WindowOutcome& outcome) {
    WalRunDecodeState state;
    state.system_identifier = first.system_identifier;
    state.timeline = first.timeline;
    state.first_address = first.page_address;
    state.end_address = run_end_address;
    begin_wal_window(builder);
    // Zero or an overflowing size becomes the largest span, which makes the whole window one
    // piece; 128 pages give 1048576 bytes.
    const uint64_t span =
        piece_pages == 0 || piece_pages > UINT64_MAX / kPage ? UINT64_MAX : piece_pages * kPage;
    uint64_t piece_start = first.page_address;
    while (true) {
        const uint64_t piece_end =
            span > UINT64_MAX - piece_start ? UINT64_MAX : piece_start + span;
        WalDecodeResult piece;
        decode_wal_run_piece(source, state, piece_end, true, piece);
        // The decoder sees a failed read as a null page, just like a page outside the run, so the
        // piece must not be used before this check.
        if (!source.error().empty()) {
            error = source.error();
            return false;
        }
        if (!piece.decode_diagnostics.empty()) outcome.clean = false;
        result.wal_crc_failures = add_count(result.wal_crc_failures, piece.crc_mismatches);
        result.wal_continuation_failures =
            add_count(result.wal_continuation_failures, piece.assembly_errors);
        result.wal_decode_failures = add_count(result.wal_decode_failures, piece.decode_failures);
        result.wal_previous_chain_failures =
            add_count(result.wal_previous_chain_failures, piece.prev_link_mismatches);
        if (piece.end_position != 0) outcome.end_position = piece.end_position;
        // Swapping with an empty vector releases the memory, where clear() would keep the
        // capacity. It happens before the builder gets the records, so the builder never sees
        // these bytes.
        for (WalRecord& r : piece.records) {
            std::vector<uint8_t>().swap(r.record_bytes);
            std::vector<uint8_t>().swap(r.main_data);
            for (WalBlockRef& b : r.block_refs) {
                std::vector<uint8_t>().swap(b.image);
                std::vector<uint8_t>().swap(b.data);
            }
        }
        if (!piece.records.empty()) {
            outcome.kept_any = true;
            outcome.last_end = piece.records.back().next_position;
        }
        if (!add_wal_window_records(builder, piece.records)) {
            error = "s2a_record_provenance_failed";
            return false;
        }
        if (state.finished) return true;
        // Rounds down to the page holding the next record: position 20000 gives 16384, so that
        // page stays cached for the next piece.
        piece_start = state.position - state.position % kPage;
        source.drop_below(piece_start);
        if (cancel && invoke_cancel(cancel)) {
            cancelled = true;
            return true;
        }
    }
}

}  // namespace

bool decode_wal_windows(const std::vector<AcceptedWalPage>& pages,
                        const AcceptedWalPageReader& read, size_t piece_pages,
                        WalIslandBuilder& builder, S2aEvidenceResult& result,
                        const CancelCallback& cancel, bool& cancelled, std::string& error) {
    cancelled = false;
    size_t run_start = 0;
    while (run_start < pages.size()) {
        // Addresses 0, 8192, 16384 and 32768 make one run of three pages, ending at 24576, and a
        // second run starting at 32768.
        size_t run_end = run_start + 1;
        while (run_end < pages.size() &&
               pages[run_end].entry.system_identifier == pages[run_start].entry.system_identifier &&
               pages[run_end].entry.timeline == pages[run_start].entry.timeline &&
               pages[run_end].entry.page_address == pages[run_end - 1].entry.page_address + kPage) {
            ++run_end;
        }
        const uint64_t run_end_address = pages[run_end - 1].entry.page_address + kPage;
        RunPages source(pages, run_start, run_end, read);
        size_t p = run_start;
        while (p < run_end) {
            if (cancel && invoke_cancel(cancel)) {
                cancelled = true;
                return true;
            }
            const WalPageEntry& first = pages[p].entry;
            WindowOutcome outcome;
            if (!decode_window(source, first, run_end_address, piece_pages, builder, result, cancel,
                               cancelled, error, outcome)) {
                return false;
            }
            if (cancelled) return true;
            source.drop_all();
            const uint64_t failures = outcome.clean ? 0 : 1;
            uint64_t resume_above = 0;
            if (failures == 0) {
                if (outcome.end_position == 0) break;
                // An end at 20000 gives 16384, so the search below passes that page and the next
                // window starts at 24576.
                resume_above = outcome.end_position & ~(kPage - 1);
            } else {
                result.isolated_wal_chains += 1;
                // With no record kept, only the window's first page is passed over, which still
                // guarantees progress.
                resume_above =
                    outcome.kept_any ? (outcome.last_end & ~(kPage - 1)) : first.page_address;
            }
            size_t next = p;
            while (next < run_end && pages[next].entry.page_address <= resume_above) ++next;
            // Stopping when the position has not moved keeps the loop from decoding the same
            // window forever.
            if (next >= run_end || next == p) break;
            // A window with diagnostics was counted above; a clean one counts only when another
            // window follows it in the run.
            if (failures == 0) result.isolated_wal_chains += 1;
            p = next;
        }
        run_start = run_end;
    }
    return true;
}

}  // namespace zediz::internal
