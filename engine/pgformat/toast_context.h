#pragma once
// The per-thread TOAST recovery context. The row recovery fills a ToastRecoveryContext for the
// table and the parent tuple in hand, installs it in the calling thread's slot before decoding
// the tuple, and reads back whether a value failed, why (the first failure only), and which
// column and external pointer were concerned. The datum readers consult it to decide whether
// compressed and external values are rebuilt.
//
// Thread-safety: the slot is thread-local; a context is used only by the thread that installed
// it. The caller owns the context and must restore the previous slot content before the
// context goes away.

#include <cstdint>
#include <string>
#include <vector>

#include "pgformat/parent_tuple_lineage.h"
#include "pgformat/tuple_header_summary.h"

namespace zediz::internal {

struct ExternalToastPointer;
struct ToastRecoveryContext;

// Fetches the stored bytes of one external TOAST value for the tuple being decoded and expands
// them: the value without header, or empty bytes after fail_toast_recovery. Installed in the
// context by the caller; it lives at least as long as the context.
class ExternalToastFetcher {
public:
    virtual ~ExternalToastFetcher() = default;
    virtual std::vector<std::uint8_t> fetch(const ExternalToastPointer& pointer,
                                            const ToastRecoveryContext& context) = 0;
};

struct ToastSkipObservation {
    std::string column_name;
    std::uint16_t column_index = 0;
    bool has_external_pointer = false;
    std::uint32_t external_value_id = 0;
    std::uint64_t external_expected_size = 0;
    std::uint32_t external_toast_relation_oid = 0;
};

struct ToastRecoveryContext {
    ExternalToastFetcher* fetcher = nullptr;  // not owned; without one external values fail
    std::uint32_t database_oid = 0;
    std::uint32_t relation_oid = 0;
    std::uint32_t relation_number = 0;
    std::uint32_t relnamespace = 0;
    std::uint32_t reltablespace = 0;
    std::uint32_t effective_tablespace_oid = 0;
    std::uint32_t reltoastrelid = 0;
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::int64_t target_lsn = 0;  // 0 for the current state
    bool proof_verified = false;
    bool fragment_source = false;
    bool fragment_proof_verified = false;
    bool parent_tuple_visible = false;
    FragmentTupleHeader parent_header;
    ParentTupleLineage parent_lineage;
    bool failed = false;
    std::string failure_message;
    ToastSkipObservation skip_observation;
};

// Installs context (may be null) and returns the previous one. A non-null context has its
// failure state cleared first; its skip observation is left as the caller set it.
ToastRecoveryContext* install_toast_context(ToastRecoveryContext* context);
void restore_toast_context(ToastRecoveryContext* saved);
ToastRecoveryContext* current_toast_context();

bool toast_failed();
std::string toast_failure_message();
ToastSkipObservation toast_skip_observation();
void record_toast_skip(const std::string& column_name, std::uint16_t column_index);

// Marks the installed context failed; only the first message of a tuple is kept ("TOAST
// recovery failed" for an empty one). Does nothing without a context.
void fail_toast_recovery(const std::string& message);

// RAII form of install/restore for one tuple.
class ScopedToastContext {
public:
    explicit ScopedToastContext(ToastRecoveryContext* context)
        : saved_(install_toast_context(context)) {}
    ~ScopedToastContext() { restore_toast_context(saved_); }
    ScopedToastContext(const ScopedToastContext&) = delete;
    ScopedToastContext& operator=(const ScopedToastContext&) = delete;

private:
    ToastRecoveryContext* saved_;
};

}  // namespace zediz::internal
