// The proof of the active base-fragment generation and the test whether a page belongs to it.

#include "catalog/fragment_generation_proof.h"

#include "manifest/filenode_page_record.h"
#include "manifest/fragment_catalog_generation.h"
#include "workstore/work_store.h"

namespace zediz::internal {

// Turns the store's record of the active fragment generation into a proof object of its own,
// against which single pages are then matched by comparing their fields with the copied identity
// strings, without going back to the store.
std::unique_ptr<FragmentGenerationProof> load_fragment_generation_proof(WorkStore& store,
                                                                        std::string* error) {
    FragmentCatalogGeneration generation;
    std::string loader_error;
    // A load that succeeds can still deliver a refused generation, so both cases end in a null
    // result; the fixed token stands in when the loader left no text.
    if (!store.load_fragment_catalog_generation(generation, &loader_error) || generation.refused) {
        if (error != nullptr)
            *error = loader_error.empty() ? "fragment_catalog_generation_unproven" : loader_error;
        return nullptr;
    }
    auto proof = std::make_unique<FragmentGenerationProof>();
    proof->source_identity = generation.source_identity;
    proof->generation = generation.generation;
    proof->proven_file_count = generation.manifest_count;
    proof->proven_page_count = generation.page_count;
    if (error != nullptr) error->clear();
    return proof;
}

bool FragmentGenerationProof::covers_page(const FilenodePageRecord& page) const {
    // Both generation fields must equal the one stored string, so a page of the same source
    // materialized under another generation does not match.
    return page.identity_kind == "physical" && page.proof_kind == "direct_file" &&
           page.source_identity == source_identity && page.source_generation == generation &&
           page.materialization_generation == generation && page.relation_manifest_id > 0 &&
           page.system_identifier == 0 && page.timeline == 0 && page.latest_record_end_lsn == 0;
}

}  // namespace zediz::internal
