// The four varlena forms, the per-thread recovery context, and the checks on a rebuilt
// external value. Real servers' inline-compressed and external values are covered by the
// datum oracle and TOAST fixture tests; these are the damaged forms no server writes.

#include "pgformat/varlena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"
#include "recovery/toast_fetch.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out an on-disk pointer as it is stored: marker byte 0x01, tag byte 18, then raw size,
// extinfo, value id and TOAST relation OID at offsets 2, 6, 10 and 14, 18 bytes in all. The fields
// are copied in host byte order and none is checked, so a case can pass impossible metadata such
// as value id 0.
Bytes external_pointer(std::int32_t rawsize, std::uint32_t extinfo, std::uint32_t valueid,
                       std::uint32_t toastrelid) {
    Bytes b = {0x01, 18};
    b.resize(18);
    std::memcpy(b.data() + 2, &rawsize, 4);
    std::memcpy(b.data() + 6, &extinfo, 4);
    std::memcpy(b.data() + 10, &valueid, 4);
    std::memcpy(b.data() + 14, &toastrelid, 4);
    return b;
}

// The caller supplies the whole header word: total length, counting these 4 bytes, shifted left by
// two, with the low bits set to 2 for a compressed value. The length is not derived from the
// payload, so a case can make them disagree: 7u << 2 fits three payload bytes, while 20u << 2 with
// one byte claims 15 more than exist.
Bytes four_byte(std::uint32_t header, const Bytes& rest) {
    Bytes b(4);
    std::memcpy(b.data(), &header, 4);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// The limit passed on is the end of the vector, so a length reaching beyond the given bytes counts
// as truncation. The offset is where decoding starts, before any alignment padding.
VarlenaBytes decode(const Bytes& b, bool rebuild, std::int32_t offset = 0) {
    return decode_varlena(b.data(), offset, static_cast<std::int32_t>(b.size()), rebuild);
}

// A one-byte header is the total length shifted left by one, plus 1, and the length counts the
// header itself. So 0x05 means two bytes with one of payload, and 0x03 means a header alone, which
// is a valid empty value and not a failure.
TEST(VarlenaForms, ShortAndFourByteHeaders) {
    const Bytes one = {0x05, 'x'};
    EXPECT_EQ(decode(one, false).bytes, Bytes{'x'});
    EXPECT_EQ(decode(one, false).next_offset, 2);
    const Bytes empty = {0x03};
    EXPECT_TRUE(decode(empty, false).bytes.empty());
    EXPECT_EQ(decode(empty, false).next_offset, 1);
    const Bytes four = four_byte(7u << 2, {'a', 'b', 'c'});
    EXPECT_EQ(decode(four, false).bytes, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(decode(four, false).next_offset, 7);
    // Padding up to a 4-byte boundary is skipped.
    Bytes padded = {0x00, 0x00, 0x00, 0x00};
    // Four zeros and the 7-byte value make 11 bytes. Decoding from offset 1 skips the zeros at 1
    // to 3, finds the header at 4 and ends at 11.
    padded.insert(padded.end(), four.begin(), four.end());
    EXPECT_EQ(decode(padded, false, 1).next_offset, 11);
}

// The expected offset is part of each case because a caller walking a tuple continues from it even
// after a failure.
struct DamagedCase {
    const char* name;
    Bytes bytes;
    const char* message;
    std::int32_t next_offset;
};

class DamagedVarlena : public ::testing::TestWithParam<DamagedCase> {};

// Rebuild is on and a context is installed, so each failure must show up twice: in the returned
// value, which carries no bytes, and in the context, which carries the text.
TEST_P(DamagedVarlena, FailsWithItsTextAndOffset) {
    const DamagedCase& c = GetParam();
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    const VarlenaBytes v = decode(c.bytes, true);
    EXPECT_TRUE(v.failed);
    EXPECT_TRUE(v.bytes.empty());
    EXPECT_EQ(v.next_offset, c.next_offset);
    EXPECT_TRUE(toast_failed());
    EXPECT_EQ(toast_failure_message(), c.message);
}

// How far the offset moves depends on how much of the length can be believed. A bad 4-byte length
// moves past the header only, to 4, while a compressed value with a usable length of 10 is passed
// whole even though its content is refused. In the bad stream, control byte 0x00 announces
// literals but only one byte follows where the raw size asks for 5. Method two comes from the top
// two bits of the metadata word, 0x80 in its last byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, DamagedVarlena,
    ::testing::Values(
        DamagedCase{"four_byte_declaring_three", four_byte(3u << 2, {}), "invalid or truncated 4-byte varlena size", 4},
        DamagedCase{"four_byte_past_end", four_byte(20u << 2, {1}), "invalid or truncated 4-byte varlena size", 4},
        DamagedCase{"short_past_end", {0x09, 'a'}, "truncated short varlena datum", 2},
        DamagedCase{"invalid_short_tag", {0x01, 0x07, 0, 0}, "invalid short varlena size", 1},
        DamagedCase{"truncated_header", {0x10, 0x00}, "truncated 4-byte varlena header", 2},
        DamagedCase{"truncated_pointer", {0x01, 18, 0, 0}, "truncated external TOAST pointer", 4},
        DamagedCase{"pointer_value_id_zero", external_pointer(100, 96, 0, 16400), "invalid external TOAST pointer metadata", 18},
        DamagedCase{"pointer_external_above_raw", external_pointer(100, 200, 5, 16400), "invalid external TOAST pointer metadata", 18},
        DamagedCase{"compressed_no_metadata", four_byte((6u << 2) | 2, {0, 0}), "truncated inline compressed varlena metadata", 4},
        DamagedCase{"compressed_raw_size_zero", four_byte((10u << 2) | 2, {0, 0, 0, 0, 1, 2}), "invalid inline compressed varlena raw size", 10},
        DamagedCase{"compressed_no_payload", four_byte((8u << 2) | 2, {5, 0, 0, 0}), "inline compressed varlena has no compressed payload", 8},
        DamagedCase{"compressed_bad_stream", four_byte((10u << 2) | 2, {5, 0, 0, 0, 0x00, 'a'}), "inline varlena decompression failed strict validation", 10},
        DamagedCase{"compressed_method_two", four_byte((10u << 2) | 2, {5, 0, 0, 0x80, 0x00, 'a'}), "unsupported PostgreSQL inline compression method 2", 10}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

// The pointer loses its two leading bytes and returns the 16 bytes of fields. The compressed value
// has a total length of 12: 4 of header, 4 of metadata and 4 of stream, and only the stream comes
// back, still compressed.
TEST(VarlenaForms, WithoutRebuildValuesComeBackAsStored) {
    const Bytes pointer = external_pointer(5004, 5000, 77, 16400);
    EXPECT_EQ(decode(pointer, false).bytes, Bytes(pointer.begin() + 2, pointer.end()));
    EXPECT_EQ(decode(pointer, false).next_offset, 18);
    const Bytes compressed = four_byte((12u << 2) | 2, {4, 0, 0, 0, 0x00, 'a', 'b', 'c'});
    EXPECT_EQ(decode(compressed, false).bytes, (Bytes{0x00, 'a', 'b', 'c'}));
    EXPECT_FALSE(toast_failed());
}

TEST(VarlenaForms, InlinePglzIsExpandedWithRebuild) {
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    // Control byte 0x04 marks two literals and then a match. The match bytes 0x01 0x02 mean length
    // 1 + 3 = 4 at distance 2, so the copy overlaps its own output and turns "ab" into "ababab",
    // the declared raw size of 6.
    const Bytes compressed = four_byte((13u << 2) | 2, {6, 0, 0, 0, 0x04, 'a', 'b', 0x01, 0x02});
    EXPECT_EQ(decode(compressed, true).bytes, (Bytes{'a', 'b', 'a', 'b', 'a', 'b'}));
    EXPECT_FALSE(toast_failed());
}

TEST(VarlenaForms, WithoutContextInlineIsExpandedAndExternalFails) {
    // The rest of the test depends on an empty slot, so a context left installed on this thread by
    // another test must stop it here.
    ASSERT_EQ(current_toast_context(), nullptr);
    // An inline compressed value needs no store.
    const Bytes compressed = four_byte((13u << 2) | 2, {6, 0, 0, 0, 0x04, 'a', 'b', 0x01, 0x02});
    const VarlenaBytes expanded = decode(compressed, true);
    EXPECT_FALSE(expanded.failed);
    EXPECT_EQ(expanded.bytes, (Bytes{'a', 'b', 'a', 'b', 'a', 'b'}));
    // An external one cannot be fetched: failed, never its pointer bytes.
    const VarlenaBytes external = decode(external_pointer(5004, 5000, 77, 16400), true);
    EXPECT_TRUE(external.failed);
    EXPECT_TRUE(external.bytes.empty());
    EXPECT_EQ(external.next_offset, 18);
    // A damaged value fails even with no context to record it in.
    EXPECT_TRUE(decode(four_byte((10u << 2) | 2, {5, 0, 0, 0, 0x00, 'a'}), true).failed);
}

TEST(VarlenaForms, InlineReaderTakesOnlyPlainInlineValues) {
    const Bytes plain = four_byte(7u << 2, {'a', 'b', 'c'});
    const VarlenaBytes v =
        read_inline_varlena(plain.data(), 0, static_cast<std::int32_t>(plain.size()));
    EXPECT_FALSE(v.failed);
    EXPECT_EQ(v.bytes, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(v.next_offset, 7);
    const Bytes short_form = {0x05, 'x'};
    EXPECT_EQ(read_inline_varlena(short_form.data(), 0, 2).bytes, Bytes{'x'});
    // Two of these are well-formed values, an external pointer and a compressed one, which this
    // reader refuses because their bytes are not the plain value. The other three are truncated.
    // In each case the offset stays at the start, unlike decode_varlena, which moves on.
    for (const Bytes& b : {external_pointer(5004, 5000, 77, 16400),
                           four_byte((13u << 2) | 2, {6, 0, 0, 0, 0x04, 'a', 'b', 0x01, 0x02}),
                           four_byte(20u << 2, {1}), Bytes{0x09, 'a'}, Bytes{0x10, 0}}) {
        ToastRecoveryContext context;
        ScopedToastContext scope(&context);
        const VarlenaBytes r =
            read_inline_varlena(b.data(), 0, static_cast<std::int32_t>(b.size()));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.next_offset, 0);
        EXPECT_FALSE(toast_failed()) << "damage inside a value is not a TOAST failure";
    }
}

TEST(ToastContext, ExternalPointerIsRecordedAndRefusedWithoutWorkStore) {
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    // The column is noted before decoding because the pointer bytes do not name it. Decoding then
    // adds the pointer's own fields, and the observation read below joins both.
    record_toast_skip("payload", 3);
    const VarlenaBytes v = decode(external_pointer(5004, 5000, 77, 16400), true);
    EXPECT_TRUE(v.failed);
    EXPECT_TRUE(v.bytes.empty());
    EXPECT_EQ(v.next_offset, 18);
    EXPECT_EQ(toast_failure_message(), "TOAST recovery context is unavailable");
    const ToastSkipObservation seen = toast_skip_observation();
    EXPECT_EQ(seen.column_name, "payload");
    EXPECT_EQ(seen.column_index, 3);
    EXPECT_TRUE(seen.has_external_pointer);
    EXPECT_EQ(seen.external_value_id, 77u);
    EXPECT_EQ(seen.external_expected_size, 5000u);
    EXPECT_EQ(seen.external_toast_relation_oid, 16400u);
}

// Later failures must not replace the first, which is the cause. Installing a context clears its
// old failure, so one object can serve tuple after tuple.
TEST(ToastContext, FirstFailureKeptAndClearedForTheNextTuple) {
    ToastRecoveryContext context;
    {
        ScopedToastContext scope(&context);
        fail_toast_recovery("first");
        fail_toast_recovery("second");
        EXPECT_EQ(toast_failure_message(), "first");
    }
    EXPECT_EQ(current_toast_context(), nullptr);
    EXPECT_FALSE(toast_failed());
    fail_toast_recovery("without context");  // nothing to mark
    ScopedToastContext next(&context);
    EXPECT_FALSE(toast_failed());
    EXPECT_EQ(toast_failure_message(), "");
    // An empty reason still marks a failure and gets a general text, so a failed context does not
    // report a blank message.
    fail_toast_recovery("");
    EXPECT_EQ(toast_failure_message(), "TOAST recovery failed");
}

TEST(ToastContext, SlotsArePerThread) {
    ToastRecoveryContext mine;
    ScopedToastContext scope(&mine);
    // Starts as a non-null pointer, so the null seen afterwards can only have been written by the
    // other thread.
    ToastRecoveryContext* seen_by_other = &mine;
    std::thread([&] { seen_by_other = current_toast_context(); }).join();
    EXPECT_EQ(seen_by_other, nullptr);
    EXPECT_EQ(current_toast_context(), &mine);
}

// The raw size counts a 4-byte header that is not stored, so 5004 stands for 5000 bytes of data. A
// stored size equal to that means uncompressed, and a smaller one means compressed.
TEST(ExternalValue, StoredBytesMustMatchThePointer) {
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    const Bytes plain(5000, 'p');
    ExternalToastPointer pointer{5004, 5000, 9, 16400};
    EXPECT_EQ(expand_external_value(pointer, plain), plain);
    EXPECT_FALSE(toast_failed());

    pointer.va_extinfo = 5001;  // stored size above raw size - 4
    EXPECT_TRUE(expand_external_value(pointer, plain).empty());
    EXPECT_EQ(toast_failure_message(), "invalid uncompressed TOAST size or compression method");

    // Installing the same context again clears the failure above. Without this the first message
    // would be kept and the next checks would read the old one.
    ScopedToastContext again(&context);
    // Compressed: tcinfo raw size 19, then a pglz stream of 19 'q'.
    const Bytes stored = {19, 0, 0, 0, 0x02, 'q', 0x0F, 0x01, 0x00};
    // Raw size 23 is 19 + 4, and the 9 stored bytes are below 19, so the value is compressed.
    // After the metadata word, control byte 0x02 gives one literal 'q' and one match of length 15
    // + 3 plus an extension byte of 0, at distance 1: 1 + 18 = 19.
    ExternalToastPointer compressed{23, static_cast<std::uint32_t>(stored.size()), 9, 16400};
    EXPECT_EQ(expand_external_value(compressed, stored), Bytes(19, 'q'));
    Bytes wrong_size = stored;
    wrong_size[0] = 18;
    EXPECT_TRUE(expand_external_value(compressed, wrong_size).empty());
    EXPECT_EQ(toast_failure_message(), "compressed TOAST tcinfo raw size does not match external pointer");
    ScopedToastContext third(&context);
    // The top two bits of extinfo hold the method and the lower 30 the stored size, so setting bit
    // 30 changes the method to 1 and leaves the size at 9.
    compressed.va_extinfo |= 1u << 30;  // pointer says lz4, tcinfo says pglz
    EXPECT_TRUE(expand_external_value(compressed, stored).empty());
    EXPECT_EQ(toast_failure_message(), "compressed TOAST tcinfo method does not match external pointer");
}

// The byte layer never reaches a store by itself: without a fetcher in the context an external
// value fails, and it never comes back as the pointer's bytes.
TEST(ExternalValue, ContextWithoutFetcherFailsTheValue) {
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    EXPECT_TRUE(detoast_external_value(ExternalToastPointer{5004, 5000, 9, 16400}).empty());
    EXPECT_TRUE(toast_failed());
    EXPECT_EQ(toast_failure_message(), "TOAST recovery context is unavailable");
}

TEST(ExternalValue, ParentLineageIsCheckedBeforeAnything) {
    WorkStore unopened("");  // every refusal comes before the store is asked
    StoreToastFetcher fetcher(unopened);
    ToastRecoveryContext context;
    context.fetcher = &fetcher;
    ScopedToastContext scope(&context);
    const ExternalToastPointer pointer{5004, 5000, 9, 16400};
    context.target_lsn = 5;
    EXPECT_TRUE(detoast_external_value(pointer).empty());
    EXPECT_EQ(toast_failure_message(), "toast_asof_visibility_unproven");
    // Each further case needs a fresh scope, because the context keeps only its first failure.
    ScopedToastContext direct(&context);
    context.target_lsn = 0;
    EXPECT_TRUE(detoast_external_value(pointer).empty());
    EXPECT_EQ(toast_failure_message(), "parent_final_visibility_unproven");
    ScopedToastContext fragment(&context);
    // The target LSN is still 0 here, which alone gave the previous refusal, so this also shows
    // that the fragment check comes first.
    context.fragment_source = true;
    EXPECT_TRUE(detoast_external_value(pointer).empty());
    EXPECT_EQ(toast_failure_message(), "toast_fragment_parent_lineage_unproven");
}

}  // namespace
}  // namespace zediz::internal
