#include "pgformat/toast_external.h"

#include <cstring>
#include <memory>
#include <string>

#include "pgformat/lz4.h"
#include "pgformat/pglz.h"
#include "pgformat/toast_collect.h"
#include "pgformat/toast_context.h"
#include "pgformat/toast_relation.h"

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

// Everything of the context that the resolution reads, and the store it reads from.
std::string resolution_key(const ToastRecoveryContext& c, std::uint32_t toast_relation_oid) {
    const ParentTupleLineage& l = c.parent_lineage;
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(c.work_store));
    for (const std::uint64_t n :
         {std::uint64_t{c.database_oid}, std::uint64_t{c.relation_oid}, std::uint64_t{c.relnamespace},
          std::uint64_t{c.reltablespace}, std::uint64_t{c.effective_tablespace_oid},
          std::uint64_t{c.reltoastrelid}, std::uint64_t{toast_relation_oid},
          static_cast<std::uint64_t>(c.target_lsn), std::uint64_t{c.proof_verified},
          std::uint64_t{c.fragment_source}, std::uint64_t{c.fragment_proof_verified},
          std::uint64_t{c.parent_tuple_visible}, l.system_identifier, std::uint64_t{l.timeline},
          std::uint64_t{l.database_oid}, std::uint64_t{l.proven}, std::uint64_t{l.as_of}}) {
        key += '|' + std::to_string(n);
    }
    for (const std::string* text : {&c.source_identity, &c.source_generation,
                                    &c.materialization_generation, &l.source_identity,
                                    &l.source_generation, &l.materialization_generation}) {
        key += '|' + std::to_string(text->size()) + ':' + *text;
    }
    return key;
}

}  // namespace

std::vector<std::uint8_t> expand_external_value(const ExternalToastPointer& pointer,
                                                const std::vector<std::uint8_t>& stored) {
    const std::uint32_t external_size = pointer.va_extinfo & 0x3FFFFFFF;
    const std::uint32_t method = pointer.va_extinfo >> 30;
    const std::int64_t raw = static_cast<std::int64_t>(pointer.va_rawsize) - 4;
    if (static_cast<std::int64_t>(external_size) >= raw) {
        if (method != 0 || static_cast<std::int64_t>(external_size) != raw ||
            stored.size() != external_size) {
            return refuse("invalid uncompressed TOAST size or compression method");
        }
        return stored;
    }
    if (stored.size() <= 4) {
        return refuse("compressed TOAST datum is missing tcinfo");
    }
    std::uint32_t tcinfo;
    std::memcpy(&tcinfo, stored.data(), 4);
    if (static_cast<std::int64_t>(tcinfo & 0x3FFFFFFF) != raw) {
        return refuse("compressed TOAST tcinfo raw size does not match external pointer");
    }
    if ((tcinfo >> 30) != method) {
        return refuse("compressed TOAST tcinfo method does not match external pointer");
    }
    if (method >= 2) {
        return refuse("unsupported PostgreSQL TOAST compression method " +
                      std::to_string(method));
    }
    const std::int32_t payload_length = static_cast<std::int32_t>(stored.size() - 4);
    std::vector<std::uint8_t> value =
        method == 0 ? pglz_decompress_exact(stored.data() + 4, payload_length,
                                            static_cast<std::int32_t>(raw))
                    : lz4_decompress_exact(stored.data() + 4, payload_length,
                                           static_cast<std::int32_t>(raw));
    if (static_cast<std::int64_t>(value.size()) != raw) {
        return refuse("TOAST decompression did not produce the exact declared size");
    }
    return value;
}

std::vector<std::uint8_t> detoast_external_value(const ExternalToastPointer& pointer) {
    ToastRecoveryContext* context = current_toast_context();
    if (context == nullptr || context->work_store == nullptr) {
        return refuse("TOAST recovery context is unavailable");
    }
    const ToastRecoveryContext& c = *context;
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
    std::shared_ptr<const ToastRelationLineage> relation = kept_toast_resolution(key);
    if (relation == nullptr) {
        auto resolved = std::make_shared<ToastRelationLineage>(
            resolve_toast_relation(*c.work_store, c, pointer.va_toastrelid));
        if (!resolved->resolved) {
            return refuse(resolved->reason.empty() ? "TOAST relation pages are unavailable or ambiguous"
                                                   : resolved->reason);
        }
        relation = resolved;
        keep_toast_resolution(key, relation);
    }
    // 8. The value's stored bytes.
    const ToastChunkResult chunks =
        c.fragment_source
            ? collect_toast_chunks_from_fragments(
                  *c.work_store, relation->pages, c.parent_header, c.source_identity,
                  c.source_generation, c.materialization_generation, relation->database_oid,
                  relation->tablespace_oid, relation->relation_number, relation->page_count,
                  pointer.va_valueid, external_size)
            : collect_toast_chunks_from_pages(relation->pages, c.parent_lineage,
                                              relation->page_count, pointer.va_valueid,
                                              external_size);
    if (!chunks.ok) {
        return refuse(chunks.reason.empty()
                          ? "TOAST chunks are missing, duplicated, malformed, or incomplete"
                          : chunks.reason);
    }
    // 9 and 10. The bytes as the value, or expanded.
    return expand_external_value(pointer, chunks.bytes);
}

}  // namespace zediz::internal
