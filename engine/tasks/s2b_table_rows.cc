// The rows of the rescue tables: one branch of a relation set, or the pool of unattributed
// page sources, decoded through the explicit pairing's page road.
//
// Memory: a branch is decoded batch by batch as its pages are read (256 pages at a time), the
// pool page by page; what stays is the rows kept (bounded by the row limit), the report and,
// for the pool, the ids of the contents already decoded. The result equals that of decoding
// the branch's whole page list at once: counters add up, an issue keeps the sample of its
// first occurrence, and the closing visibility issue is written once at the end.

#include <cmath>
#include <unordered_set>

#include "foundation/json_text.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_state.h"

namespace zediz::internal {

namespace {

constexpr std::uint64_t kBatchPages = 256;
constexpr std::uint64_t kCountPage = 4096;  // the largest page the store gives
constexpr const char* kToastMissing = "PAIR_TOAST_SOURCE_MISSING";
constexpr const char* kToastUnproven = "S2B_TOAST_CATALOG_LINK_UNPROVEN";
constexpr const char* kVisibilityClosing = "PAIR_VISIBILITY_UNPROVEN_NO_CATALOG_WAL";

PairRowsResult failed(std::string error) {
    PairRowsResult r;
    r.error = std::move(error);
    return r;
}

std::string or_default(std::string text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

void add_counters(PairReport& into, const PairReport& from) {
    into.valid_pages += from.valid_pages;
    into.damaged_pages += from.damaged_pages;
    into.decoded_tuple_versions += from.decoded_tuple_versions;
    into.skipped_tuple_versions += from.skipped_tuple_versions;
    into.visibility_unproven_rows += from.visibility_unproven_rows;
    into.external_toast_rows_skipped += from.external_toast_rows_skipped;
    into.trailing_bytes += from.trailing_bytes;
}

// Appends `count` rows of `from` (all when count is not smaller) to `into`.
void keep_rows(PairRowsResult& into, PairRowsResult& from, std::size_t count) {
    count = std::min(count, from.rows.size());
    for (std::size_t i = 0; i < count; ++i) {
        into.rows.push_back(std::move(from.rows[i]));
        into.tuple_identities.push_back(std::move(from.tuple_identities[i]));
    }
}

// The row limit of the next decoding step and how many of its rows are kept.
struct StepLimit {
    std::int32_t cap = 0;
    bool keep = true;
};

StepLimit step_limit(std::int32_t row_limit, std::size_t kept) {
    if (row_limit <= 0) return {0, true};
    if (kept >= static_cast<std::size_t>(row_limit)) return {1, false};
    return {static_cast<std::int32_t>(row_limit - static_cast<std::int64_t>(kept)), true};
}

std::string branch_report_json(const std::string& generation, const PairReport& report) {
    return "{\"mode\":\"scan_s2b_branch\",\"scan_generation\":\"" + escape_json_string(generation) +
           "\",\"report\":" + format_pair_report_json(report) + "}";
}

std::string pool_report_json(const std::string& generation, const PairReport& report) {
    return "{\"mode\":\"scan_s2b_unattributed_pool\",\"scan_generation\":\"" +
           escape_json_string(generation) +
           "\",\"attribution_proven\":false,\"report\":" + format_pair_report_json(report) + "}";
}

// Counts a branch's pages without reading them; false with the store's text on a failure.
// The whole-branch verdict is the read's own (proven by the first call, kept in `verdict`).
bool count_branch_pages(WorkStore& store, std::int64_t branch_id, S2bBranchVerdict& verdict,
                        std::uint64_t& total, std::string& error) {
    std::vector<S2bBranchPageRef> refs;
    bool has_after = false;
    std::uint32_t after = 0;
    total = 0;
    for (;;) {
        refs.clear();
        if (!store.resolve_s2b_branch_pages(branch_id, after, has_after, kCountPage, refs,
                                            &error, &verdict)) {
            return false;
        }
        if (refs.empty()) return true;
        total += refs.size();
        after = static_cast<std::uint32_t>(refs.back().absolute_block);
        has_after = true;
    }
}

// Folds the result of one batch into the branch's result, so that the sum equals the result
// of one decoding of all batches' pages.
class BranchAccumulator {
  public:
    explicit BranchAccumulator(std::int32_t row_limit) : row_limit_(row_limit) {}

    StepLimit next_limit() const { return step_limit(row_limit_, result_.rows.size()); }

    void add(PairRowsResult& part, const StepLimit& limit) {
        add_counters(result_.report, part.report);
        for (const PairIssue& issue : part.report.issues) {
            if (issue.code == kVisibilityClosing) continue;  // written once, at the end
            bool merged = false;
            for (PairIssue& mine : result_.report.issues) {
                if (mine.code == issue.code) {
                    mine.count += issue.count;
                    merged = true;
                    break;
                }
            }
            if (!merged) result_.report.issues.push_back(issue);
        }
        if (limit.keep) keep_rows(result_, part, part.rows.size());
    }

    PairRowsResult finish() {
        PairReport& report = result_.report;
        if (report.valid_pages == 0) {
            result_.ok = false;
            result_.error = "PAIR_NO_VALID_HEAP_PAGE";
            return std::move(result_);
        }
        if (report.visibility_unproven_rows > 0) {
            report.issues.push_back(
                PairIssue{kVisibilityClosing, report.visibility_unproven_rows, 0, 0, ""});
        }
        result_.ok = true;
        return std::move(result_);
    }

  private:
    std::int32_t row_limit_;
    PairRowsResult result_;
};

// Forwards a batch decoder's page progress as the progress one decoding of the whole list
// would report: percent (index + 1) * 100 / total at every 128th page and at the last one.
PairProgressFunction whole_list_progress(const PairProgressFunction& progress,
                                         std::uint64_t first_index, std::uint64_t batch_size,
                                         std::uint64_t total) {
    if (!progress || total == 0) return {};
    return [&progress, first_index, batch_size, total](double percent, const std::string& text) {
        const long long local = std::llround(percent * static_cast<double>(batch_size) / 100.0) - 1;
        if (local < 0) return;
        const std::uint64_t index = first_index + static_cast<std::uint64_t>(local);
        if (index % 128 == 0 || index + 1 == total) {
            progress(static_cast<double>(index + 1) * 100.0 / static_cast<double>(total), text);
        }
    };
}

void rename_toast_issues(PairReport& report) {
    for (PairIssue& issue : report.issues)
        if (issue.code == kToastMissing) issue.code = kToastUnproven;
}

// Adds one pool page's report: counters add up; an issue of the same code and sample column
// adds its count to the earlier one (whose sample stays), any other is appended.
void merge_pool_page_report(PairRowsResult& result, const PairReport& page) {
    add_counters(result.report, page);
    for (const PairIssue& issue : page.issues) {
        PairIssue copy = issue;
        if (copy.code == kToastMissing) copy.code = kToastUnproven;
        bool merged = false;
        for (PairIssue& mine : result.report.issues) {
            if (mine.code == copy.code && mine.sample_column == copy.sample_column) {
                mine.count += copy.count;
                merged = true;
                break;
            }
        }
        if (!merged) result.report.issues.push_back(std::move(copy));
    }
}

void append_pool_issue(PairRowsResult& result, const std::string& code, std::uint64_t count) {
    result.report.issues.push_back(PairIssue{code, count, 0, 0, ""});
}

}  // namespace

PairRowsResult recover_s2b_branch_rows(TaskState& task, const TableDescriptor& descriptor,
                                       std::int32_t row_limit,
                                       const PairProgressFunction& progress) {
    if (!task.store || !task.store->is_open()) return failed("s2b_task_missing");
    WorkStore& store = *task.store;
    std::int64_t set_id = 0;
    std::int64_t branch_id = 0;
    if (!parse_s2b_table_id(descriptor.table_id, set_id, branch_id))
        return failed("s2b_table_id_invalid");
    const std::string generation = read_active_scan_generation(store);
    if (generation.empty()) return failed("s2b_generation_missing");

    std::string error;
    std::uint64_t total = 0;
    // The branch's whole-page checks are proven once for this read of this generation, by its
    // first call, and kept for every later batch.
    S2bBranchVerdict verdict;
    if (progress && !count_branch_pages(store, branch_id, verdict, total, error))
        return failed(or_default(error, "s2b_branch_pages_failed"));

    const PairCancelCheck cancel = [&task] { return task.cancel_requested.load(); };
    BranchAccumulator accumulator(row_limit);
    // A descriptor the page road refuses still reads every page first, so a failed read is
    // answered before the refusal, as when the whole list is read before decoding.
    std::string refusal;
    std::vector<S2bBranchPageRef> refs;
    std::vector<PairPage> batch;
    RescuedPage content;
    bool has_after = false;
    std::uint32_t after = 0;
    std::uint64_t pages_read = 0;
    for (;;) {
        refs.clear();
        if (!store.resolve_s2b_branch_pages(branch_id, after, has_after, kBatchPages, refs,
                                            &error, &verdict)) {
            return failed(or_default(error, "s2b_branch_pages_failed"));
        }
        if (refs.empty()) break;
        after = static_cast<std::uint32_t>(refs.back().absolute_block);
        has_after = true;
        batch.resize(refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) {
            if (task.cancel_requested.load()) return failed("PAIR_CANCELLED");
            batch[i].block = static_cast<std::uint64_t>(refs[i].absolute_block);
            if (!store.read_rescued_page(generation, refs[i].content_id, content, batch[i].bytes,
                                         &error)) {
                return failed(or_default(error, "s2b_content_read_failed"));
            }
        }
        const std::uint64_t first_index = pages_read;
        pages_read += refs.size();
        if (progress)
            progress(static_cast<double>(std::min<std::uint64_t>(pages_read, 80)),
                     "reading rescue pages");
        if (!refusal.empty()) continue;
        const StepLimit limit = accumulator.next_limit();
        PairRowsResult part = decode_explicit_pair_pages(
            batch, descriptor, limit.cap, cancel,
            whole_list_progress(progress, first_index, batch.size(), total));
        if (!part.ok && part.error == "PAIR_CANCELLED") return failed("PAIR_CANCELLED");
        if (!part.ok && part.error != "PAIR_NO_VALID_HEAP_PAGE") {
            refusal = part.error;
            continue;
        }
        accumulator.add(part, limit);
    }

    PairRowsResult result;
    if (!refusal.empty()) {
        result = failed(refusal);
    } else if (pages_read == 0) {
        // An empty branch is decoded as an empty page list.
        result = decode_explicit_pair_pages({}, descriptor, row_limit, cancel, progress);
    } else {
        result = accumulator.finish();
    }
    rename_toast_issues(result.report);
    if (result.ok) {
        if (result.report.visibility_unproven_rows > 0) {
            result.report.issues.push_back(PairIssue{"S2B_BRANCH_VISIBILITY_UNPROVEN",
                                                     result.report.visibility_unproven_rows,
                                                     static_cast<std::uint64_t>(branch_id), 0, ""});
        }
        store.set_task_metadata("scan_s2b_last_rescue_report_json",
                                branch_report_json(generation, result.report));
    }
    return result;
}

PairRowsResult recover_s2b_pool_rows(TaskState& task, const TableDescriptor& descriptor,
                                     std::int32_t row_limit, const PairProgressFunction& progress) {
    if (!task.store || !task.store->is_open()) return failed("s2b_task_missing");
    WorkStore& store = *task.store;
    const std::string generation = read_active_scan_generation(store);
    if (generation.empty() || !is_s2b_pool_table_id(descriptor.table_id, generation))
        return failed("s2b_pool_table_id_invalid");

    S2bGenerationRow row;
    std::string error;
    const bool read = store.read_s2b_generation(generation, row, &error);
    if (!read || !row.present || row.state != "complete" || !row.active || row.pg_major != 16)
        return failed(or_default(error, "s2b_pool_generation_invalid"));

    const PairCancelCheck cancel = [&task] { return task.cancel_requested.load(); };
    PairRowsResult result;
    std::unordered_set<std::int64_t> contents;
    std::uint64_t handled = 0;
    std::uint64_t duplicates = 0;
    std::vector<S2bPageSourceRow> sources;
    std::vector<PairPage> page(1);
    RescuedPage content;
    std::int64_t after = 0;
    for (;;) {
        sources.clear();
        if (!store.page_s2b_unassigned_sources(generation, after, kBatchPages, sources, &error)) {
            result.error = or_default(error, "s2b_pool_source_list_failed");
            return result;
        }
        if (sources.empty()) break;
        for (const S2bPageSourceRow& source : sources) {
            after = source.id;
            if (task.cancel_requested.load()) {
                result.ok = false;
                result.error = "PAIR_CANCELLED";
                return result;
            }
            ++handled;
            if (!contents.insert(source.content_id).second) {
                ++duplicates;
                continue;
            }
            if (!store.read_rescued_page(generation, source.content_id, content, page[0].bytes,
                                         &error)) {
                result.error = or_default(error, "s2b_pool_content_read_failed");
                return result;
            }
            page[0].block = static_cast<std::uint64_t>(source.id);
            const StepLimit limit = step_limit(row_limit, result.rows.size());
            PairRowsResult one =
                decode_explicit_pair_pages(page, descriptor, limit.cap, cancel, {});
            merge_pool_page_report(result, one.report);
            if (!one.ok && one.error != "PAIR_NO_VALID_HEAP_PAGE") {
                result.ok = false;
                result.error = one.error;
                return result;
            }
            if (limit.keep) keep_rows(result, one, one.rows.size());
        }
        if (progress) {
            const double percent = row.unattributed_sources < 1
                                       ? 0.0
                                       : std::min(static_cast<double>(handled) * 100.0 /
                                                      static_cast<double>(row.unattributed_sources),
                                                  100.0);
            progress(percent, "recovering unattributed pages");
        }
    }

    append_pool_issue(result, "S2B_POOL_SOURCE_LINEAGE_TOTAL", handled);
    append_pool_issue(result, "S2B_POOL_CONTENT_ATTEMPTED", contents.size());
    append_pool_issue(result, "S2B_POOL_BLOCK_UNKNOWN", contents.size());
    if (duplicates > 0) append_pool_issue(result, "S2B_POOL_DUPLICATE_CONTENT_LINEAGE", duplicates);

    if (row.unattributed_sources < 0 ||
        handled != static_cast<std::uint64_t>(row.unattributed_sources)) {
        result.error = "s2b_pool_source_count_mismatch";
        result.rows.clear();
        result.tuple_identities.clear();
        return result;
    }
    if (result.report.valid_pages == 0) {
        result.error = "S2B_POOL_NO_VALID_HEAP_PAGE";
        return result;
    }
    result.ok = true;
    const std::string report = pool_report_json(generation, result.report);
    store.set_task_metadata("scan_s2b_pool_report_json", report);
    store.set_task_metadata("scan_s2b_last_rescue_report_json", report);
    return result;
}

}  // namespace zediz::internal
