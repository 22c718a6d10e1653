/*
 * Turns carved WAL pages into one evidence row per artifact and a sorted list of accepted pages.
 * add() parses a header, walks the record chain and drops the bytes; finish() then gives
 * short-header pages an identity, groups pages by cluster, timeline and address, and has
 * sort_out_copies() settle each group, with accept() recording the pages that stand. Candidates
 * and evidence rows run parallel by index, which is also the list position passed to the reader.
 * All pages must be added before finish(), which uses up the collected state.
 */
#include "scan/s2a_wal_pages.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "foundation/sha256.h"
#include "pgformat/page_header.h"
#include "scan/s2a_wal_page_chain.h"

namespace zediz::internal {

// Appends one candidate and one evidence row even when the header cannot be parsed, because the
// index has to stay the artifact's list position.
void WalPageValidator::add(const VerifiedScanArtifact& artifact) {
    WalPageEvidence& e = evidence_.emplace_back();
    Candidate& c = candidates_.emplace_back();
    c.artifact_id = artifact.record.artifact_id;
    c.digest = artifact.record.sha256;
    e.artifact_id = artifact.record.artifact_id;
    // Rejection is the starting state; only accept() changes it, and the other steps just replace
    // the reason.
    e.validation_state = "rejected";
    e.reason_token = "wal_page_header_invalid";
    WalDecodeResult inventory =
        build_wal_page_inventory(artifact.bytes.data(), artifact.bytes.size());
    if (!inventory.inventory_diagnostics.empty() || inventory.pages.size() != 1) return;
    c.entry = std::move(inventory.pages[0]);
    // Swapping with an empty vector gives up the page's buffer, which clear() would not guarantee.
    std::vector<uint8_t>().swap(c.entry.page);
    const WalPageChain chain = walk_wal_page_chain(c.entry, artifact.bytes.data());
    c.torn = chain.torn;
    c.chain_end = chain.end;
    c.valid = true;
    // An identifier of 0 means the header named no cluster, and finish() has to find one.
    c.identity_resolved = c.entry.system_identifier != 0;
    e.timeline = c.entry.timeline;
    e.page_addr = c.entry.page_address;
    e.remaining_bytes = c.entry.rem_len;
    e.long_header = (c.entry.xlp_info & kXlpLongHeader) != 0;
    if (e.long_header) {
        anchors_.push_back({c.entry.system_identifier, c.entry.timeline, c.entry.page_address,
                            c.entry.segment_size});
    }
}

bool WalPageValidator::finish(const WalPageBytesReader& read, WalPageValidation& out,
                              std::string& error) {
    std::vector<Candidate>& candidates = candidates_;
    const std::vector<Anchor>& anchors = anchors_;
    out.page_evidence = std::move(evidence_);
    out.accepted.clear();
    // A short header names no cluster: it takes the identity of the long-header pages whose
    // segment covers it, when they all agree.
    for (Candidate& c : candidates) {
        if (!c.valid || c.identity_resolved) continue;
        const Anchor* chosen = nullptr;
        bool agree = true;
        for (const Anchor& a : anchors) {
            // With 16 MiB segments an anchor at 0x3000000 covers a page at 0x3002000 but not one
            // at 0x4000000. The address test comes first so that the unsigned subtraction cannot
            // wrap.
            if (a.timeline != c.entry.timeline || a.address > c.entry.page_address ||
                c.entry.page_address - a.address >= a.segment_size) {
                continue;
            }
            if (chosen == nullptr) {
                // Several copies of one long-header page give equal anchors and still agree; a
                // single differing anchor leaves the page unresolved, whatever the order.
                chosen = &a;
            } else if (a.system_id != chosen->system_id || a.segment_size != chosen->segment_size ||
                       a.address != chosen->address) {
                agree = false;
            }
        }
        if (chosen != nullptr && agree) {
            c.entry.system_identifier = chosen->system_id;
            c.entry.segment_size = chosen->segment_size;
            c.entry.block_size = 8192;
            c.identity_resolved = true;
        }
    }

    // Segment and block sizes seen per cluster and timeline, from long headers only, since short
    // ones merely inherit theirs. More than one pair rejects every resolved page of that cluster
    // and timeline below.
    std::map<std::pair<uint64_t, uint32_t>, std::set<std::pair<uint32_t, uint32_t>>> sizes;
    for (const Candidate& c : candidates) {
        if (c.valid && c.identity_resolved && (c.entry.xlp_info & kXlpLongHeader) != 0) {
            sizes[{c.entry.system_identifier, c.entry.timeline}].insert(
                {c.entry.segment_size, c.entry.block_size});
        }
    }

    // Groups by page identity, members in artifact order.
    std::map<std::tuple<uint64_t, uint32_t, uint64_t>, std::vector<size_t>> groups;
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> group_order;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        WalPageEvidence& e = out.page_evidence[i];
        e.identity_resolved = c.valid && c.identity_resolved;
        e.system_id = c.valid ? c.entry.system_identifier : 0;
        if (!c.valid) continue;
        if (!c.identity_resolved) {
            e.reason_token = "wal_page_identity_ambiguous";
            continue;
        }
        if (sizes[{c.entry.system_identifier, c.entry.timeline}].size() > 1) {
            e.reason_token = "wal_segment_size_conflict";
            continue;
        }
        const auto key =
            std::make_tuple(c.entry.system_identifier, c.entry.timeline, c.entry.page_address);
        auto& members = groups[key];
        // The first member fixes the group's place, so groups are settled by first appearance and
        // not by key.
        if (members.empty()) group_order.push_back(key);
        members.push_back(i);
    }
    for (const auto& key : group_order) {
        if (!sort_out_copies(groups[key], read, out, error)) return false;
    }
    // Groups were settled in artifact order, while the decoder is handed the pages in WAL order.
    std::sort(out.accepted.begin(), out.accepted.end(),
              [](const AcceptedWalPage& a, const AcceptedWalPage& b) {
                  return wal_page_order(a.entry, b.entry);
              });
    candidates_.clear();
    anchors_.clear();
    return true;
}

// Expects at least one member, all holding one content. The first stands for them: its entry, list
// position and digest are passed on, while the artifact ids of all are kept.
void WalPageValidator::accept(const std::vector<size_t>& members, WalPageValidation& out) {
    AcceptedWalPage page;
    page.entry = candidates_[members[0]].entry;
    page.artifact_index = members[0];
    page.digest = candidates_[members[0]].digest;
    const bool single = members.size() == 1;
    for (size_t m : members) {
        page.artifact_ids.push_back(candidates_[m].artifact_id);
        WalPageEvidence& e = out.page_evidence[m];
        // The continuation flag changes only the reason token; the page is accepted either way.
        const bool continued = (candidates_[m].entry.xlp_info & kXlpFirstIsContRecord) != 0;
        e.validation_state = single ? "accepted" : "duplicate";
        e.reason_token =
            single
                ? (continued ? "wal_page_valid_initial_continuation_discarded" : "wal_page_valid")
                : (continued ? "wal_page_identical_duplicate_initial_continuation_discarded"
                             : "wal_page_identical_duplicate");
    }
    out.accepted.push_back(std::move(page));
}

bool WalPageValidator::sort_out_copies(const std::vector<size_t>& members,
                                       const WalPageBytesReader& read, WalPageValidation& out,
                                       std::string& error) {
    // With no other copy to compare, nothing is read back, and a torn page is accepted too.
    if (members.size() == 1) {
        accept(members, out);
        return true;
    }
    const auto reject = [&](size_t m, const char* reason) {
        out.page_evidence[m].reason_token = reason;
    };
    std::array<uint8_t, 8192> bytes{};
    std::array<uint8_t, 8192> other{};
    // Copies with one digest are proved equal byte by byte and are one page; different
    // digests are different bytes.
    const bool one_digest = std::all_of(members.begin(), members.end(), [&](size_t m) {
        return candidates_[m].digest == candidates_[members[0]].digest;
    });
    if (one_digest) {
        if (!read(members[0], bytes, error)) return false;
        bool identical = true;
        for (size_t i = 1; i < members.size() && identical; ++i) {
            if (!read(members[i], other, error)) return false;
            identical = bytes == other;
        }
        // Equal digests over unequal bytes fall through to the content comparison, where the same
        // mismatch sets `indistinct`.
        if (identical) {
            accept(members, out);
            return true;
        }
    }

    // The distinct contents, each with what of it can be proven: the bytes up to its chain's
    // end, or for a torn copy up to the record (or tail) that is damaged.
    struct Content {
        // Candidate indexes with this digest; the first one is read whenever the content is
        // compared with another.
        std::vector<size_t> members;
        size_t end = 0;
        bool torn = false;
        std::map<size_t, std::string> prefix_digests;  // at its own end and others' ends
        bool covered = false;
    };
    std::vector<Content> contents;
    std::map<std::string, size_t> content_of_digest;
    // Prefix digests are taken only at these offsets, because two contents are compared only at
    // the end of one of them.
    std::set<size_t> ends;
    for (size_t m : members) {
        const Candidate& c = candidates_[m];
        // A known digest yields the index of its content; a new one gets the index that the
        // content pushed next will take.
        const auto [at, added] = content_of_digest.emplace(c.digest, contents.size());
        if (added) contents.push_back(Content{{}, c.chain_end, c.torn, {}, false});
        contents[at->second].members.push_back(m);
        ends.insert(c.chain_end);
    }
    bool indistinct = false;  // equal digests over different bytes: nothing can be told
    for (Content& content : contents) {
        if (!read(content.members[0], bytes, error)) return false;
        for (size_t i = 1; i < content.members.size() && !indistinct; ++i) {
            if (!read(content.members[i], other, error)) return false;
            indistinct = bytes != other;
        }
        // Walked again because add() kept only the chain's end and not its record starts.
        const WalPageChain chain =
            walk_wal_page_chain(candidates_[content.members[0]].entry, bytes.data());
        std::vector<size_t> points(chain.boundaries.begin(), chain.boundaries.end());
        // Boundaries lie below the page size, so the page end is added for contents whose last
        // record runs on. The points stay ascending, which lets one running hash serve them all.
        points.push_back(kWalPageSize);
        Sha256 prefix;
        size_t hashed = 0;
        for (size_t point : points) {
            // Bytes past a content's own end prove nothing, so no digest is taken there.
            if (point > content.end) break;
            if (ends.count(point) == 0) continue;
            prefix.update(bytes.data() + hashed, point - hashed);
            hashed = point;
            // A copy is finished so that the running hash can go on: with ends at 1000 and 3000,
            // the second digest adds only bytes 1000 to 2999.
            Sha256 copy = prefix;
            content.prefix_digests[point] = copy.finish_hex();
        }
    }
    // A content is covered by another that proves all it proves: equal bytes up to its end,
    // and more beyond it, or as much but clean where it is torn; of equal torn contents the
    // first covers the later ones.
    const auto may_cover = [&](size_t y, size_t x) {
        const Content& a = contents[y];
        const Content& b = contents[x];
        // A chain ending at 3000 may cover one ending at 1000, never the reverse. At equal ends
        // only a torn content can be covered, so two clean ones both stay. The relation has no
        // cycles, hence at least one content is always left.
        if (a.end != b.end) return a.end > b.end;
        return b.torn && (!a.torn || y < x);
    };
    for (size_t x = 0; x < contents.size() && !indistinct; ++x) {
        Content& covered = contents[x];
        const auto mine = covered.prefix_digests.find(covered.end);
        if (mine == covered.prefix_digests.end()) continue;
        for (size_t y = 0; y < contents.size() && !covered.covered; ++y) {
            if (y == x || !may_cover(y, x)) continue;
            const auto at = contents[y].prefix_digests.find(covered.end);
            // No digest at that offset means it is no record start or chain end in the other
            // content, or lies past what that content proves, so it cannot cover this one.
            if (at == contents[y].prefix_digests.end() || at->second != mine->second) continue;
            // The digests only pick the pair; the bytes read back decide.
            if (!read(covered.members[0], bytes, error) ||
                !read(contents[y].members[0], other, error)) {
                return false;
            }
            // Only the proven prefix has to be equal. Beyond it the copies may differ, as when an
            // older copy still has zeros where the other holds further records.
            covered.covered = std::equal(bytes.begin(), bytes.begin() + covered.end, other.begin());
        }
    }
    std::vector<const Content*> left;
    for (const Content& content : contents) {
        if (content.covered) {
            for (size_t m : content.members)
                reject(m, content.torn ? "wal_page_torn_copy" : "wal_page_superseded_prefix");
        } else {
            left.push_back(&content);
        }
    }
    // One content left is the page; several are different histories, and none is chosen.
    if (left.size() == 1 && !indistinct) {
        accept(left.front()->members, out);
        return true;
    }
    // With `indistinct` set nothing was marked covered, so all members of the group end here, even
    // when there is just one content.
    for (const Content* content : left)
        for (size_t m : content->members) reject(m, "wal_page_address_conflict");
    return true;
}

WalPageValidation validate_wal_pages(const std::vector<VerifiedScanArtifact>& artifacts) {
    WalPageValidator validator;
    for (const VerifiedScanArtifact& a : artifacts) validator.add(a);
    WalPageValidation out;
    std::string error;
    // finish() fails only through its reader, and this one always succeeds, so the return value
    // and `error` carry nothing here.
    validator.finish(
        [&](size_t index, std::array<uint8_t, 8192>& bytes, std::string&) {
            bytes = artifacts[index].bytes;
            return true;
        },
        out, error);
    return out;
}

}  // namespace zediz::internal
