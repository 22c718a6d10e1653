// The coverage report: its gaps, its JSON text and the strict reader of that text.

#include "catalog/catalog_coverage_report.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "foundation/json_text.h"

namespace zediz::internal {
namespace {

// The pg_default tablespace of PostgreSQL; a database stored here raises no tablespace gap.
constexpr std::uint32_t kDefaultTablespace = 1663;

// A reader over exactly the text the renderer writes.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Moves on only after a full match, so after a refusal the caller can try another word at the
    // same place. The position never passes the end of the text, which keeps substr from throwing;
    // at the end it yields an empty view and a non-empty word fails.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool done() const { return at_ == text_.size(); }

    // Reads one quoted string and undoes its escapes. A text that ends before the closing quote is
    // refused, and `out` then holds whatever was decoded so far.
    bool string(std::string& out) {
        out.clear();
        if (!literal("\"")) return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            // The cast matters where char is signed: a byte of 0x80 or above, as in UTF-8 names,
            // would otherwise be negative and be refused as a control byte.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // The renderer writes \u00XX for the other control bytes only.
                    if (text_.substr(at_, 2) != "00" || at_ + 4 > text_.size()) return false;
                    unsigned value = 0;
                    for (std::size_t i = at_ + 2; i < at_ + 4; ++i) {
                        const char h = text_[i];
                        value <<= 4;
                        if (h >= '0' && h <= '9')
                            value |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            value |= static_cast<unsigned>(h - 'a' + 10);
                        else
                            return false;
                    }
                    if (value >= 0x20) return false;
                    out += static_cast<char>(value);
                    at_ += 4;
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Reads an unsigned decimal that must fit 32 bits; `out` is written only on success.
    bool number(std::uint32_t& out) {
        std::uint64_t value = 0;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
            // Both limits are tested at each digit, so the 64-bit value cannot overflow:
            // 4294967295 passes, 4294967296 fails at its tenth digit, and an eleventh digit fails
            // whatever the value.
            if (value > 0xFFFFFFFFull || at_ - start >= 10) return false;
            ++at_;
        }
        // Refuses an empty number and leading zeros: "0" is one digit long and passes, "07" does
        // not.
        if (at_ == start || (text_[start] == '0' && at_ - start > 1)) return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// The && chain fixes the key order and stops at the first mismatch, leaving the gap partly filled;
// the caller then drops it.
bool read_gap(Reader& r, CatalogCoverageGap& gap) {
    return r.literal("{\"database_oid\":") && r.number(gap.database_oid) &&
           r.literal(",\"database_name\":") && r.string(gap.database_name) &&
           r.literal(",\"relation_oid\":") && r.number(gap.relation_oid) &&
           r.literal(",\"relation_name\":") && r.string(gap.relation_name) &&
           r.literal(",\"reason\":") && r.string(gap.reason) && r.literal("}");
}

// Relation oid 0 sorts before every other oid, so the gap of a whole database comes ahead of the
// gaps of its relations. finish_coverage_gaps depends on this.
std::pair<std::uint32_t, std::uint32_t> key_of(const CatalogCoverageGap& gap) {
    return {gap.database_oid, gap.relation_oid};
}

}  // namespace

// The keys, their order and the absence of blanks must stay in step with
// parse_catalog_coverage_report and read_gap, which match these pieces literally.
std::string catalog_coverage_report_json(const CatalogCoverageReport& report) {
    std::string json = "{\"road\":\"" + escape_json_string(report.road) +
                       "\",\"direct_refused\":\"" + escape_json_string(report.direct_refused) +
                       "\",\"complete\":" + (report.complete() ? "true" : "false") + ",\"gaps\":[";
    bool first = true;
    for (const CatalogCoverageGap& gap : report.gaps) {
        if (!first) json += ',';
        first = false;
        json += "{\"database_oid\":" + std::to_string(gap.database_oid) + ",\"database_name\":\"" +
                escape_json_string(gap.database_name) +
                "\",\"relation_oid\":" + std::to_string(gap.relation_oid) +
                ",\"relation_name\":\"" + escape_json_string(gap.relation_name) +
                "\",\"reason\":\"" + escape_json_string(gap.reason) + "\"}";
    }
    json += "]}";
    return json;
}

std::optional<CatalogCoverageReport> parse_catalog_coverage_report(std::string_view json) {
    Reader r(json);
    CatalogCoverageReport report;
    bool complete = false;
    if (!r.literal("{\"road\":") || !r.string(report.road) ||
        (report.road != "direct" && report.road != "base_fragment") ||
        !r.literal(",\"direct_refused\":") || !r.string(report.direct_refused) ||
        !r.literal(",\"complete\":"))
        return std::nullopt;
    // A failed match of "true" consumes nothing, so "false" is tried at the same position.
    if (r.literal("true"))
        complete = true;
    else if (!r.literal("false"))
        return std::nullopt;
    if (!r.literal(",\"gaps\":[")) return std::nullopt;
    // A comma is required before each gap but the first, and a gap must follow it, so "[,", and a
    // trailing ",]" are both refused. If the text ends early, read_gap fails and the loop stops.
    while (!r.peek(']')) {
        if (!report.gaps.empty() && !r.literal(",")) return std::nullopt;
        CatalogCoverageGap gap;
        if (!read_gap(r, gap)) return std::nullopt;
        report.gaps.push_back(std::move(gap));
    }
    // The stored flag must agree with the list: "complete":true beside a gap is refused, as is
    // "complete":false with none. Text after the closing brace is refused too.
    if (!r.literal("]}") || !r.done() || complete != report.complete()) return std::nullopt;
    return report;
}

// Appends without names and without looking for duplicates; finish_coverage_gaps settles both.
// Load failures go in first, so for a database that is in both sources the load's reason is the
// one kept.
void add_database_gaps(const CatalogLoadGaps& loads, const CatalogDatabaseCollector& databases,
                       std::vector<CatalogCoverageGap>& gaps) {
    for (const auto& [database, reason] : loads.databases) {
        CatalogCoverageGap gap;
        gap.database_oid = database;
        gap.reason = reason;
        gaps.push_back(std::move(gap));
    }
    for (const auto& [database, tablespace] : databases.tablespaces()) {
        // Oid 0 is no database, so it must not appear as a gap.
        if (database == 0 || tablespace == kDefaultTablespace) continue;
        CatalogCoverageGap gap;
        gap.database_oid = database;
        gap.reason = "database_in_other_tablespace tablespace=" + std::to_string(tablespace);
        gaps.push_back(std::move(gap));
    }
}

void finish_coverage_gaps(std::vector<CatalogCoverageGap>& gaps,
                          const CatalogDatabaseCollector& databases) {
    // Stability is needed because the loop below keeps the first gap of each key, which must be
    // the one added first.
    std::stable_sort(gaps.begin(), gaps.end(),
                     [](const CatalogCoverageGap& a, const CatalogCoverageGap& b) {
                         return key_of(a) < key_of(b);
                     });
    // Databases already kept as whole gaps. One pass is enough, since the sort puts such a gap
    // before its relations.
    std::set<std::uint32_t> whole;
    std::vector<CatalogCoverageGap> kept;
    for (CatalogCoverageGap& gap : gaps) {
        // Example: (5,0,"a"), (5,0,"b"), (5,1259,"c"), (7,1259,"d") becomes (5,0,"a"),
        // (7,1259,"d"). The second is a repeated key, and the third belongs to a database that is
        // already a gap as a whole.
        if (!kept.empty() && key_of(kept.back()) == key_of(gap)) continue;
        if (gap.relation_oid == 0)
            whole.insert(gap.database_oid);
        else if (whole.count(gap.database_oid) != 0)
            continue;
        // A database that the collector does not name, for example one with conflicting rows,
        // keeps the name its gap came with.
        const auto name = databases.names().find(gap.database_oid);
        if (name != databases.names().end()) gap.database_name = name->second;
        kept.push_back(std::move(gap));
    }
    gaps = std::move(kept);
}

}  // namespace zediz::internal
