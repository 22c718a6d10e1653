#pragma once
// The proof that the task's active base-fragment generation is proven, and the classifier of
// tuple visibility for pages of such a generation. A fragment has no control file and no
// pg_xact, so its tuples are judged from their header and hint bits alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "catalog/tuple_visibility.h"

namespace zediz::internal {

class WorkStore;
struct FilenodePageRecord;

struct FragmentGenerationProof {
    std::string source_identity;
    std::string generation;
    std::int64_t proven_file_count = 0;  // relation files of the generation proven complete
    std::int64_t proven_page_count = 0;  // their pages with proven lineage, above 0

    // True only for a physical page of a 'direct_file' manifest row of this very generation
    // (source identity, source and materialization generation), with a manifest id above 0 and
    // no WAL identity (system identifier, timeline and record end all 0). No lease is needed.
    bool covers_page(const FilenodePageRecord& page) const;
};

// Loads and re-proves the active fragment generation from task.db (reads only). Empty on
// failure, with the loader's token in `error` ("fragment_catalog_generation_unproven" when
// the loader gave none or marked the generation refused); on success `error` is emptied. The
// caller owns the proof.
std::unique_ptr<FragmentGenerationProof> load_fragment_generation_proof(WorkStore& store,
                                                                        std::string* error);

// Judges one tuple of a page loaded under `proof` from its header and hint bits; the verdict
// depends only on the tuple and its location. `header` (when given) receives the summary,
// filled whenever the header checks passed; `reason` (when given) a token beginning
// "fragment_catalog_". Never reads past `length` bytes; stateless and thread-safe.
TupleVisibility classify_fragment_tuple_visibility(const FragmentGenerationProof& proof,
                                                   const std::uint8_t* tuple, std::size_t length,
                                                   const TupleLocation& location,
                                                   TupleHeaderSummary* header, std::string* reason);

}  // namespace zediz::internal
