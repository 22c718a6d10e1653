#pragma once
// Validation, cluster identity and deduplication of the WAL pages that stage S1 carved:
// every WAL artifact gets one page-evidence entry; the same page carved from several places
// becomes one accepted page that names all of its artifacts; two different pages claiming
// one WAL position are both refused.
//
// Copies of one position that differ are sorted out first, so that an old or damaged copy
// never cancels what the page the server wrote last proves (s2a_wal_page_chain.h walks a
// page's records within the page). What a copy proves is its bytes up to its chain's end,
// or, for a torn copy (a record lying wholly in the page with a bad header or CRC, or
// non-zero bytes after the chain's end), up to that damage:
//   1. a copy is covered by another that proves the same bytes and more, or as many but
//      clean where it is torn (of equally torn copies the first covers the later ones);
//      covered, a torn copy is rejected "wal_page_torn_copy" and a clean one, which then is
//      an older prefix of the page holding nothing the other lacks,
//      "wal_page_superseded_prefix";
//   2. the copies left are accepted when they are byte-identical, else all of them are
//      rejected "wal_page_address_conflict": two copies proving different records are two
//      histories, and neither is chosen.
// A page accepted torn gives the record decoding only what its CRCs prove: the decoding
// stops at the damaged record. Groups whose copies are all byte-identical are not examined.
//
// Memory: the validator keeps per artifact only its header entry, digest and chain summary,
// never its bytes. Members of one page identity are told apart by digest first; bytes are
// read back through the caller's reader, one or two pages at a time, only for groups with
// more than one member. Not thread-safe; one validator per stage run.

#include <array>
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

// The bytes of the artifact at list position `index`; false with a token in `error` when it
// cannot be read.
using WalPageBytesReader =
    std::function<bool(size_t index, std::array<uint8_t, 8192>& bytes, std::string& error)>;

class WalPageValidator {
  public:
    // The next verified WAL artifact, in list order. Only its header and digest are kept.
    void add(const VerifiedScanArtifact& artifact);
    // Resolves identities, sorts out the copies of each position and groups the pages. False
    // with the reader's token when it fails; `out` is then unspecified.
    bool finish(const WalPageBytesReader& read, WalPageValidation& out, std::string& error);

  private:
    struct Candidate {
        WalPageEntry entry;
        bool valid = false;
        bool identity_resolved = false;
        int64_t artifact_id = 0;
        std::string digest;
        bool torn = false;     // of its chain within the page
        size_t chain_end = 0;  // where it ends, or where a torn chain is damaged
    };
    // The state of every member of one group of copies; false with the reader's token.
    bool sort_out_copies(const std::vector<size_t>& members, const WalPageBytesReader& read,
                         WalPageValidation& out, std::string& error);
    void accept(const std::vector<size_t>& members, WalPageValidation& out);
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
