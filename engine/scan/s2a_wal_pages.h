#pragma once
// Validation, cluster identity and deduplication of the WAL pages that stage S1 carved:
// every WAL artifact gets one page-evidence entry; the same page carved from several places
// becomes one accepted page that names all of its artifacts; two different pages claiming
// one WAL position are both refused.
//
// Memory: the validator keeps per artifact only its header entry and digest, never its
// bytes. Members of one page identity are told apart by digest first; only members whose
// digests are equal have their bytes compared, through the caller's comparer (which reads
// them back). Not thread-safe; one validator per stage run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pgformat/wal_page.h"
#include "scan/s2a_artifact_read.h"
#include "workstore/s2a_evidence_records.h"

namespace zediz::internal {

struct AcceptedWalPage {
    WalPageEntry entry;                 // header fields and resolved identity; `page` empty
    std::vector<int64_t> artifact_ids;  // every artifact holding this page, in artifact order
    size_t artifact_index = 0;          // list position of the first of them
    std::string digest;                 // its recorded SHA-256
};

struct WalPageValidation {
    std::vector<WalPageEvidence> page_evidence;  // one per artifact, in artifact order
    std::vector<AcceptedWalPage> accepted;       // by system identifier, timeline, address
};

// Sets `differ` for the pages of the artifacts at list positions `first` and `other`; false
// with a token in `error` when one cannot be read.
using WalPageBytesComparer =
    std::function<bool(size_t first, size_t other, bool& differ, std::string& error)>;

class WalPageValidator {
  public:
    // The next verified WAL artifact, in list order. Only its header and digest are kept.
    void add(const VerifiedScanArtifact& artifact);
    // Resolves identities, finds conflicts and groups the pages. False with the comparer's
    // token when it fails; `out` is then unspecified.
    bool finish(const WalPageBytesComparer& compare, WalPageValidation& out, std::string& error);

  private:
    struct Candidate {
        WalPageEntry entry;
        bool valid = false;
        bool identity_resolved = false;
        int64_t artifact_id = 0;
        std::string digest;
    };
    struct Anchor {
        uint64_t system_id = 0;
        uint32_t timeline = 0;
        uint64_t address = 0;
        uint32_t segment_size = 0;
    };
    std::vector<Candidate> candidates_;
    std::vector<Anchor> anchors_;
    std::vector<WalPageEvidence> evidence_;
};

// The whole validation over artifacts held in memory (their bytes are the comparer's).
WalPageValidation validate_wal_pages(const std::vector<VerifiedScanArtifact>& artifacts);

}  // namespace zediz::internal
