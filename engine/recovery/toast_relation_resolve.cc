// Resolution of the parent's TOAST relation against the work store.
//
//   1. No as-of recovery; a fragment parent proven and visible, a direct parent not as of.
//   2. The TOAST row linked to the parent row (query_toast_relation).
//   3. The binding of the TOAST relation's manifest segments to its pages.
//   4. The relation's pages, pinned to the binding's tablespace and generation.
//   5. Fragment source: the fragment generation proof.
//   6. The binding, the pages and their lineage (settle_toast_relation).

#include <memory>

#include "catalog/fragment_generation_proof.h"
#include "manifest/relation_pages.h"
#include "pgformat/toast_context.h"
#include "recovery/toast_collect.h"
#include "recovery/toast_relation.h"
#include "workstore/work_store.h"

namespace zediz::internal {

ToastRelationLineage resolve_toast_relation(WorkStore& store, const ToastRecoveryContext& c,
                                            std::uint32_t toast_relation_oid) {
    ToastRelationLineage refused;  // steps 1 and 2 refuse here, the rest in settle_toast_relation
    if (std::string reason = toast_relation_parent_refusal(c); !reason.empty()) {
        refused.reason = std::move(reason);
        return refused;
    }
    const std::optional<ToastRelationRow> row = query_toast_relation(store, c, toast_relation_oid);
    if (!row) {
        refused.reason = "toast_relation_catalog_lineage_unproven";
        return refused;
    }
    const RelationPageBinding binding =
        store.bind_relation_pages(c.database_oid, row->relfilenode, 0, row->effective_tablespace_oid);
    ToastPageBindingView view;
    view.decided = binding.decided;
    view.bound = binding.bound;
    view.expected_pages = binding.expected_pages;
    view.bound_pages = binding.bound_pages;
    view.tablespace_oid = binding.tablespace_oid;
    view.source_identity = binding.source_identity;
    view.source_generation = binding.source_generation;
    view.materialization_generation = binding.materialization_generation;
    bool ok = false;
    std::vector<FilenodePageRecord> pages;
    const bool bound_ok = binding.decided && binding.bound;
    if (bound_ok) {
        pages = store.lookup_relation_pages(c.database_oid, row->relfilenode, 0, ok,
                                            binding.tablespace_oid, binding.source_identity,
                                            binding.source_generation,
                                            binding.materialization_generation);
    }
    // The same kept proof the chunk collector then uses for every value of the table.
    std::shared_ptr<const FragmentGenerationProof> proof;
    const auto load_proof = [&]() -> std::string {
        if (!c.fragment_source) return {};
        std::string error;
        proof =
            kept_fragment_generation_proof(store, c.source_identity, c.source_generation, &error);
        if (proof != nullptr) return {};
        return error.empty() ? "fragment_catalog_generation_unproven" : error;
    };
    const FragmentPageCoverage covers = [&proof](const FilenodePageRecord& page) {
        return proof != nullptr && proof->covers_page(page);
    };
    return settle_toast_relation(c, *row, view, ok, std::move(pages), covers, load_proof);
}

}  // namespace zediz::internal
