#include "pgformat/toast_external.h"

#include <cstring>
#include <string>

#include "pgformat/lz4.h"
#include "pgformat/pglz.h"
#include "pgformat/toast_context.h"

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
    // Resolving the TOAST relation's proven pages and gathering the chunks needs the work
    // store's catalog tables and the verified-file leases; until that reader is linked in, no
    // TOAST relation can be shown to belong to the parent's state, so the value is refused.
    return refuse("TOAST relation pages are unavailable or ambiguous");
}

}  // namespace zediz::internal
