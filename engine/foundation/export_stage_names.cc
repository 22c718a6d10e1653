// File names that an export folder may hold.
#include "foundation/contained_paths.h"
#include "foundation/export_stage.h"

namespace zediz::internal {
namespace {

// Empty text passes, since the loop finds nothing to refuse; callers must check the length
// themselves.
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "ZeDIZ_task_" T "_export_db_" D "_nsp_" S "_rel_" R ".sql", each part a plain decimal and
// each separator occurring once.
bool is_task_export_name(std::string_view name) {
    constexpr std::string_view kPrefix = "ZeDIZ_task_";
    if (!starts_with(name, kPrefix) || !ends_with(name, ".sql")) return false;
    // The subtraction cannot wrap: the prefix holds no dot, so it cannot overlap ".sql", and a
    // name passing both tests has room for both.
    std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
    const std::string_view separators[] = {"_export_db_", "_nsp_", "_rel_"};
    std::string_view parts[4];
    for (int i = 0; i < 3; ++i) {
        // For "12_export_db_5_nsp_2200_rel_16384" the three rounds cut off "12", "5" and "2200",
        // and "16384" is left as the last part.
        const size_t at = rest.find(separators[i]);
        if (at == std::string_view::npos) return false;
        parts[i] = rest.substr(0, at);
        rest = rest.substr(at + separators[i].size());
        // Checking the remainder is enough, because find already gave the first occurrence.
        if (rest.find(separators[i]) != std::string_view::npos) return false;
    }
    parts[3] = rest;
    for (const std::string_view part : parts) {
        if (!is_plain_decimal(part)) return false;
    }
    return true;
}

}  // namespace

// Refusing a leading zero gives each number one spelling: "10" passes, while "010" and "0" itself
// fail. The length has no upper limit.
bool is_plain_decimal(std::string_view text) {
    return !text.empty() && text[0] != '0' && all_digits(text);
}

bool match_numbered_sql_name(std::string_view name, std::string_view prefix, size_t minimum) {
    // At least one character must stand between prefix and suffix, even with a minimum of 0; this
    // also keeps the length subtraction below from wrapping.
    if (name.size() <= prefix.size() + 4) return false;
    if (!starts_with(name, prefix) || !ends_with(name, ".sql")) return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // Unlike is_plain_decimal, this allows leading zeros. With a minimum of 3, "rescue_012.sql"
    // passes and "rescue_12.sql" fails; seven digits fail for every prefix.
    return digits.size() >= minimum && digits.size() <= 6 && all_digits(digits);
}

bool is_prefixed_sql_file_name(std::string_view name, std::string_view prefix) {
    return match_numbered_sql_name(name, prefix, 1);
}

bool is_export_owned_name(std::string_view name) {
    if (!is_safe_leaf_name(name)) return false;
    if (name == "ZeDIZ_manifest.json" || name == "recovery_report.json" ||
        name == "confirmed.sql") {
        return true;
    }
    return match_numbered_sql_name(name, "confirmed_", 1) ||
           match_numbered_sql_name(name, "rescue_", 3) || is_task_export_name(name);
}

}  // namespace zediz::internal
