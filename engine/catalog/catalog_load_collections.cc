// pg_class index, attribute list, namespace index and oid texts of the catalog loads.

#include "catalog/catalog_load_collections.h"

namespace zediz::internal {
namespace {

// White space as the C locale's isspace sees it.
bool c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool usable_name(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos;
}

// The fields two pg_class rows of one key must agree in.
bool same_class_row(const CatalogClassRow& a, const CatalogClassRow& b) {
    // Rows that differ only in fields left out here, such as proof_kind, count as the same row and
    // do not raise a conflict.
    return a.relname == b.relname && a.relkind == b.relkind && a.relnamespace == b.relnamespace &&
           a.relfilenode == b.relfilenode && a.reltablespace == b.reltablespace &&
           a.reltoastrelid == b.reltoastrelid && a.relnatts == b.relnatts &&
           a.exact_decode == b.exact_decode && a.source_identity == b.source_identity &&
           a.source_generation == b.source_generation &&
           a.materialization_generation == b.materialization_generation &&
           a.target_lsn == b.target_lsn;
}

}  // namespace

void CatalogClassIndex::add(CatalogClassRow row) {
    if (row.oid == 0 || row.relname.size() > 63 || !usable_name(row.relname)) return;
    const Key key{row.database_oid, row.oid};
    const auto found = rows_.find(key);
    if (found == rows_.end()) {
        rows_.emplace(key, std::move(row));
        return;
    }
    // The first row's values stay in place, so readers must check conflicted before relying on
    // them. The flag is never cleared, even if later rows agree again.
    if (!same_class_row(found->second, row)) found->second.conflicted = true;
}

bool append_user_attribute_row(CatalogAttributeRowList& list, CatalogAttributeRow row) {
    if (row.attrelid < kFirstUserRelationOid || row.attnum <= 0) return false;
    list.push_back(std::move(row));
    return true;
}

void CatalogNamespaceIndex::add(CatalogNamespaceRow row) {
    if (row.database_oid == 0 || row.oid == 0 || !usable_name(row.nspname)) return;
    const Key key{row.database_oid, row.oid};
    const auto found = rows_.find(key);
    if (found == rows_.end()) {
        rows_.emplace(key, std::move(row));
        return;
    }
    CatalogNamespaceRow& entry = found->second;
    // The proof is withdrawn because it no longer says which name is right. A later row with the
    // first name and its own proof can set proof_verified again, while conflicted stays.
    if (entry.nspname != row.nspname) {
        entry.conflicted = true;
        entry.proof_verified = false;
        return;
    }
    entry.proof_verified = entry.proof_verified || row.proof_verified;
}

std::uint32_t parse_oid_text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && c_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t digits_start = at;
    std::uint64_t value = 0;
    bool overflow = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying, as the unsigned product would wrap unnoticed. At value
        // 1844674407370955161 a next digit 5 still fits, giving 2^64-1, while 6 sets overflow.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
        ++at;
    }
    // No digits, an overflow or leftover text all give 0, so "12x" and "+" are rejected alike.
    if (at == digits_start || overflow || at != text.size()) return 0;
    // "-1" becomes 2^64-1 and fails the 32-bit limit below, while "-18446744073709551615" wraps to
    // 1 and is accepted.
    if (negative) value = 0 - value;  // the conversion negates in the unsigned type
    if (value == 0 || value > 0xFFFFFFFFull) return 0;
    return static_cast<std::uint32_t>(value);
}

void CatalogClassIndex::drop_database(std::uint32_t database_oid) {
    // Hashing scatters a database's rows, so the whole map is walked; erase returns the next valid
    // iterator, which keeps the loop going after a removal.
    for (auto it = rows_.begin(); it != rows_.end();)
        it = it->first.first == database_oid ? rows_.erase(it) : std::next(it);
}

void CatalogNamespaceIndex::drop_database(std::uint32_t database_oid) {
    // The map is ordered by database first, so one range from oid 0 to the largest 32-bit oid
    // covers the database's rows without a full walk. An unknown database gives an empty range.
    rows_.erase(rows_.lower_bound({database_oid, 0}),
                rows_.upper_bound({database_oid, 0xFFFFFFFFu}));
}

}  // namespace zediz::internal
