#include "scan/s2a_wal_pages.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "pgformat/page_header.h"

namespace zediz::internal {

void WalPageValidator::add(const VerifiedScanArtifact& artifact) {
    WalPageEvidence& e = evidence_.emplace_back();
    Candidate& c = candidates_.emplace_back();
    c.artifact_id = artifact.record.artifact_id;
    c.digest = artifact.record.sha256;
    e.artifact_id = artifact.record.artifact_id;
    e.validation_state = "rejected";
    e.reason_token = "wal_page_header_invalid";
    WalDecodeResult inventory =
        build_wal_page_inventory(artifact.bytes.data(), artifact.bytes.size());
    if (!inventory.inventory_diagnostics.empty() || inventory.pages.size() != 1) return;
    c.entry = std::move(inventory.pages[0]);
    std::vector<uint8_t>().swap(c.entry.page);
    c.valid = true;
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

bool WalPageValidator::finish(const WalPageBytesComparer& compare, WalPageValidation& out,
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
            if (a.timeline != c.entry.timeline || a.address > c.entry.page_address ||
                c.entry.page_address - a.address >= a.segment_size) {
                continue;
            }
            if (chosen == nullptr) {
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
        if (members.empty()) group_order.push_back(key);
        members.push_back(i);
    }
    for (const auto& key : group_order) {
        const std::vector<size_t>& members = groups[key];
        bool conflict = false;
        for (size_t m = 1; m < members.size() && !conflict; ++m) {
            // Different digests are different bytes; equal ones are proved byte by byte.
            if (candidates[members[m]].digest != candidates[members[0]].digest) {
                conflict = true;
            } else if (!compare(members[0], members[m], conflict, error)) {
                return false;
            }
        }
        if (conflict) {
            for (size_t m : members)
                out.page_evidence[m].reason_token = "wal_page_address_conflict";
            continue;
        }
        AcceptedWalPage page;
        page.entry = candidates[members[0]].entry;
        page.artifact_index = members[0];
        page.digest = candidates[members[0]].digest;
        const bool single = members.size() == 1;
        for (size_t m : members) {
            page.artifact_ids.push_back(candidates[m].artifact_id);
            WalPageEvidence& e = out.page_evidence[m];
            const bool continued = (candidates[m].entry.xlp_info & kXlpFirstIsContRecord) != 0;
            e.validation_state = single ? "accepted" : "duplicate";
            e.reason_token =
                single ? (continued ? "wal_page_valid_initial_continuation_discarded"
                                    : "wal_page_valid")
                       : (continued ? "wal_page_identical_duplicate_initial_continuation_discarded"
                                    : "wal_page_identical_duplicate");
        }
        out.accepted.push_back(std::move(page));
    }
    std::sort(out.accepted.begin(), out.accepted.end(),
              [](const AcceptedWalPage& a, const AcceptedWalPage& b) {
                  return wal_page_order(a.entry, b.entry);
              });
    candidates_.clear();
    anchors_.clear();
    return true;
}

WalPageValidation validate_wal_pages(const std::vector<VerifiedScanArtifact>& artifacts) {
    WalPageValidator validator;
    for (const VerifiedScanArtifact& a : artifacts) validator.add(a);
    WalPageValidation out;
    std::string error;
    validator.finish(
        [&](size_t first, size_t other, bool& differ, std::string&) {
            const auto& a = artifacts[first].bytes;
            const auto& b = artifacts[other].bytes;
            differ = pages_differ(a.data(), a.size(), b.data(), b.size());
            return true;
        },
        out, error);
    return out;
}

}  // namespace zediz::internal
