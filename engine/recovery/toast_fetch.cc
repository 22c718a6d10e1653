// Rebuilding an external TOAST value from the proven pages of the work store.
//
//   1-6. The context must show a current-state parent of the proven state (direct lineage, or
//        a visible fragment tuple under a verified proof) whose pg_class row links the TOAST
//        relation the pointer names, and the pointer's sizes must be sane.
//   7. The TOAST relation and its proven pages, resolved once per table and state.
//   8. The value's stored bytes from its chunks, read through the leases; the chunk index is
//      built by the table's first value and kept with the resolution.
//   9 and 10. The bytes as the value, or expanded.

#include "recovery/toast_fetch.h"

#include <memory>
#include <string>

#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"
#include "recovery/toast_collect.h"
#include "recovery/toast_relation.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

std::vector<std::uint8_t> refuse(const std::string& message) {
    fail_toast_recovery(message);
    return {};
}

bool direct_lineage_matches(const ToastRecoveryContext& c) {
    const ParentTupleLineage& l = c.parent_lineage;
    return l.proven && l.source_identity == c.source_identity &&
           l.source_generation == c.source_generation &&
           l.materialization_generation == c.materialization_generation &&
           l.source_generation == l.materialization_generation &&
           l.database_oid == c.database_oid && l.tablespace_oid == c.effective_tablespace_oid &&
           l.relation_number == c.relation_number && l.fork == 0 && l.line_pointer != 0;
}

bool fragment_lineage_matches(const ToastRecoveryContext& c) {
    return c.fragment_proof_verified && c.parent_tuple_visible && c.database_oid != 0 &&
           c.relation_oid != 0 && c.relation_number != 0 && c.effective_tablespace_oid != 0 &&
           !c.source_identity.empty() && !c.source_generation.empty() &&
           c.source_generation == c.materialization_generation;
}

// Everything of the context that the resolution reads (the store is the kept entry's own).
std::string resolution_key(const ToastRecoveryContext& c, std::uint32_t toast_relation_oid) {
    const ParentTupleLineage& l = c.parent_lineage;
    std::string key;
    for (const std::uint64_t n :
         {std::uint64_t{c.database_oid}, std::uint64_t{c.relation_oid},
          std::uint64_t{c.relnamespace}, std::uint64_t{c.reltablespace},
          std::uint64_t{c.effective_tablespace_oid}, std::uint64_t{c.reltoastrelid},
          std::uint64_t{toast_relation_oid}, static_cast<std::uint64_t>(c.target_lsn),
          std::uint64_t{c.proof_verified}, std::uint64_t{c.fragment_source},
          std::uint64_t{c.fragment_proof_verified}, std::uint64_t{c.parent_tuple_visible},
          l.system_identifier, std::uint64_t{l.timeline}, std::uint64_t{l.database_oid},
          std::uint64_t{l.proven}, std::uint64_t{l.as_of}}) {
        key += std::to_string(n) + '|';
    }
    for (const std::string* text :
         {&c.source_identity, &c.source_generation, &c.materialization_generation,
          &l.source_identity, &l.source_generation, &l.materialization_generation}) {
        key += '|' + std::to_string(text->size()) + ':' + *text;
    }
    return key;
}

}  // namespace

std::vector<std::uint8_t> StoreToastFetcher::fetch(const ExternalToastPointer& pointer,
                                                   const ToastRecoveryContext& c) {
    if (c.target_lsn != 0) {
        return refuse("toast_asof_visibility_unproven");
    }
    if (!c.fragment_source) {
        if (c.parent_lineage.as_of) {
            return refuse("toast_asof_visibility_unproven");
        }
        if (!direct_lineage_matches(c)) {
            return refuse("parent_final_visibility_unproven");
        }
    } else if (!fragment_lineage_matches(c)) {
        return refuse("toast_fragment_parent_lineage_unproven");
    }
    const std::uint32_t external_size = pointer.va_extinfo & 0x3FFFFFFF;
    if (external_size == 0 || pointer.va_rawsize < 5) {
        return refuse("invalid TOAST external size metadata");
    }
    const bool parent_proven = c.fragment_source ? c.fragment_proof_verified : c.proof_verified;
    if (!parent_proven || c.reltoastrelid == 0 || c.reltoastrelid != pointer.va_toastrelid) {
        return refuse("TOAST pointer does not match the verified parent pg_class link");
    }
    // 7. The TOAST relation and its proven pages, resolved once per table and state.
    const std::string key = resolution_key(c, pointer.va_toastrelid);
    KeptToastRelation kept = kept_toast_relation(store_.token(), key);
    if (kept.lineage == nullptr) {
        auto resolved = std::make_shared<ToastRelationLineage>(
            resolve_toast_relation(store_, c, pointer.va_toastrelid));
        if (!resolved->resolved) {
            return refuse(resolved->reason.empty()
                              ? "TOAST relation pages are unavailable or ambiguous"
                              : resolved->reason);
        }
        kept = keep_toast_resolution(store_.token(), key, std::move(resolved));
    }
    const ToastRelationLineage* relation = kept.lineage.get();
    // 8. The value's stored bytes.
    const ToastChunkResult chunks =
        c.fragment_source
            ? collect_toast_chunks_from_fragments(
                  store_, relation->pages, c.parent_header, c.source_identity, c.source_generation,
                  c.materialization_generation, relation->database_oid, relation->tablespace_oid,
                  relation->relation_number, relation->page_count, pointer.va_valueid,
                  external_size, kept.index.get())
            : collect_toast_chunks_from_pages(relation->pages, c.parent_lineage,
                                              relation->page_count, pointer.va_valueid,
                                              external_size, kept.index.get());
    if (!chunks.ok) {
        return refuse(chunks.reason.empty()
                          ? "TOAST chunks are missing, duplicated, malformed, or incomplete"
                          : chunks.reason);
    }
    // 9 and 10. The bytes as the value, or expanded.
    return expand_external_value(pointer, chunks.bytes);
}

ToastRecoveryContext toast_context_for_table(const TableDescriptor& d,
                                             ExternalToastFetcher& fetcher) {
    ToastRecoveryContext c;
    c.fetcher = &fetcher;
    c.database_oid = d.database_oid;
    c.relation_oid = d.rel_oid;
    c.relation_number = d.relfilenode;
    c.relnamespace = d.namespace_oid;
    c.reltablespace = d.reltablespace;
    c.effective_tablespace_oid = d.effective_tablespace_oid;
    c.reltoastrelid = d.reltoastrelid;
    c.source_identity = d.source_identity;
    c.source_generation = d.source_generation;
    c.materialization_generation = d.materialization_generation;
    c.target_lsn = d.target_lsn;
    c.parent_tuple_visible = true;
    return c;
}

}  // namespace zediz::internal
