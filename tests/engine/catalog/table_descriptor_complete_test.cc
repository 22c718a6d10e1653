// A descriptor is complete only when every expected column is there, numbered 1..n in order,
// verified, and proven wherever it has a stored missing value.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"

namespace zediz::internal {
namespace {

// Builds descriptors that pass every completeness rule apart from the count and numbering given by
// the caller, then checks the verdict of is_complete() on them. The case list spoils one such
// descriptor at a time, so a wrong verdict points at one rule. The parameterized test reads the
// finished cases and compares a single bool.
TableDescriptor descriptor_with(std::int32_t expected_natts, std::vector<std::int32_t> attnums) {
    TableDescriptor d;
    // This flag is needed but not enough: is_complete() must still reject a bad count or numbering
    // while it is set.
    d.descriptor_complete = true;
    d.expected_natts = expected_natts;
    for (std::int32_t attnum : attnums) {
        ColumnDescriptor c;
        c.attnum = attnum;
        c.metadata_verified = true;
        d.columns.push_back(c);
    }
    return d;
}

struct Case {
    const char* name;
    TableDescriptor descriptor;
    bool complete;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"three_columns_in_order", descriptor_with(3, {1, 2, 3}), true});
    out.push_back({"no_columns_expected_none", descriptor_with(0, {}), true});
    // The count matches here, 3 of 3, so only the number 4 in third place can cause the rejection.
    out.push_back({"gap_in_numbering", descriptor_with(3, {1, 2, 4}), false});
    out.push_back({"out_of_order", descriptor_with(2, {2, 1}), false});
    out.push_back({"fewer_than_expected", descriptor_with(3, {1, 2}), false});
    out.push_back({"more_than_expected", descriptor_with(1, {1, 2}), false});
    // The column list is empty, as in the accepted case expecting 0, so the negative count alone
    // must fail.
    out.push_back({"negative_expected", descriptor_with(-1, {}), false});
    TableDescriptor not_flagged = descriptor_with(1, {1});
    not_flagged.descriptor_complete = false;
    out.push_back({"descriptor_not_complete", not_flagged, false});
    TableDescriptor unverified = descriptor_with(2, {1, 2});
    unverified.columns[1].metadata_verified = false;
    out.push_back({"column_not_verified", unverified, false});
    TableDescriptor missing = descriptor_with(2, {1, 2});
    missing.columns[1].atthasmissing = true;
    out.push_back({"missing_value_unproven", missing, false});
    // push_back copied the descriptor into the previous case, so this edit changes only the next
    // one. The pair differs in this flag alone.
    missing.columns[1].missing_value_proven = true;
    out.push_back({"missing_value_proven", missing, true});
    TableDescriptor proven_without_missing = descriptor_with(1, {1});
    // The proof flag matters only when atthasmissing is set, so on its own it must not spoil the
    // descriptor.
    proven_without_missing.columns[0].missing_value_proven = true;
    out.push_back({"proven_flag_without_missing_value", proven_without_missing, true});
    return out;
}

class TableDescriptorComplete : public ::testing::TestWithParam<Case> {};

TEST_P(TableDescriptorComplete, Verdict) {
    EXPECT_EQ(GetParam().descriptor.is_complete(), GetParam().complete);
}

// gtest builds test names from these strings, so each must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TableDescriptorComplete, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zediz::internal
