#include "scan/s2a_wal_pages.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "pgformat/page_header.h"

namespace zediz::internal {

namespace {

struct Candidate {
    WalPageEntry entry;
    bool valid = false;
    bool identity_resolved = false;
};

struct Anchor {
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint64_t address = 0;
    uint32_t segment_size = 0;
};

}  // namespace

WalPageValidation validate_wal_pages(const std::vector<VerifiedScanArtifact>& artifacts) {
    WalPageValidation out;
    std::vector<Candidate> candidates(artifacts.size());
    std::vector<Anchor> anchors;
    out.page_evidence.resize(artifacts.size());
    for (size_t i = 0; i < artifacts.size(); ++i) {
        WalPageEvidence& e = out.page_evidence[i];
        e.artifact_id = artifacts[i].record.artifact_id;
        e.validation_state = "rejected";
        e.reason_token = "wal_page_header_invalid";
        WalDecodeResult inventory =
            build_wal_page_inventory(artifacts[i].bytes.data(), artifacts[i].bytes.size());
        if (!inventory.inventory_diagnostics.empty() || inventory.pages.size() != 1) continue;
        Candidate& c = candidates[i];
        c.entry = std::move(inventory.pages[0]);
        c.valid = true;
        c.identity_resolved = c.entry.system_identifier != 0;
        e.timeline = c.entry.timeline;
        e.page_addr = c.entry.page_address;
        e.remaining_bytes = c.entry.rem_len;
        e.long_header = (c.entry.xlp_info & kXlpLongHeader) != 0;
        if (e.long_header) {
            anchors.push_back({c.entry.system_identifier, c.entry.timeline, c.entry.page_address,
                               c.entry.segment_size});
        }
    }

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
        const auto& first = artifacts[members[0]].bytes;
        bool conflict = false;
        for (size_t m = 1; m < members.size() && !conflict; ++m) {
            const auto& other = artifacts[members[m]].bytes;
            conflict = pages_differ(first.data(), first.size(), other.data(), other.size());
        }
        if (conflict) {
            for (size_t m : members)
                out.page_evidence[m].reason_token = "wal_page_address_conflict";
            continue;
        }
        AcceptedWalPage page;
        page.entry = candidates[members[0]].entry;
        const bool single = members.size() == 1;
        for (size_t m : members) {
            page.artifact_ids.push_back(artifacts[m].record.artifact_id);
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
    return out;
}

}  // namespace zediz::internal
