// SHA-256 against sha256sum on real files, the file helpers' refusals, and the accelerated
// compression held against the portable one.

#include "foundation/sha256.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/platform/platform.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::run_command;
using zediz::testing::sha256sum_of;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// The same size and seed give the same bytes on every platform, because the standard fixes the
// output of mt19937. A failing case can therefore be repeated from its size and seed; the cast
// keeps the low 8 bits of each draw.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// Fixed digests that need neither a file nor an outside tool. The empty message consists of
// padding alone.
TEST(Sha256, StandardVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room for the marker byte and the 8-byte length in one block, so the
    // padding spills into a second one.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every size that puts the padding at another place against the block boundary.
class Sha256Sizes : public ::testing::TestWithParam<std::size_t> {};

// One sha256sum result is the reference for the memory, file, path, handle and streaming forms, so
// a difference points to the form that strays.
TEST_P(Sha256Sizes, AllHelpersAgreeWithSha256sum) {
    const std::size_t size = GetParam();
    TempDir tmp;
    const std::string bytes = pseudo_random_bytes(size, static_cast<std::uint32_t>(size));
    const fs::path file = tmp / "data.bin";
    write_file(file, bytes);
    const std::string expected = sha256sum_of(file);
    // Stops the case early when the outside tool gave no full digest, which would make the later
    // comparisons meaningless.
    ASSERT_EQ(expected.size(), 64u);

    EXPECT_EQ(sha256_hex(bytes), expected);

    std::string digest;
    // Starts at a value that is no tested size, so the helper has to store the count even for the
    // empty file.
    std::uint64_t count = 99;
    ASSERT_TRUE(sha256_of_file(file.string(), digest, count));
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(count, size);
    ASSERT_TRUE(sha256_of_path(file, digest, count));
    EXPECT_EQ(digest, expected);

    platform::UniqueFd fd =
        platform::open_at(platform::kNoHandle, file, platform::kOpenRead | platform::kOpenNoFollow);
    ASSERT_TRUE(fd);
    // The content is replaced and not appended to, otherwise the old text would stand in front of
    // the bytes.
    std::string content = "stale";
    ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);  // the hash must start at byte 0 anyway
    ASSERT_TRUE(sha256_of_handle(fd.get(), digest, count, &content));
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(count, size);
    EXPECT_EQ(content, bytes);
    // The handle is left at the end of the data, so a caller who wants to read on from it must
    // seek first.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(size));

    // Fed in uneven pieces the stream gives the same digest.
    Sha256 pieces;
    std::size_t at = 0;
    // The steps run 1, 4, 13, 40, 24, 73, 26 and so on, staying between 1 and 97. Pieces thus end
    // inside blocks, and some span more than a whole 64-byte block. For size 0 the loop does not
    // run and the digest is taken without any update.
    for (std::size_t step = 1; at < size; step = step * 3 % 97 + 1) {
        std::size_t n = std::min(step, size - at);
        pieces.update(bytes.data() + at, n);
        at += n;
    }
    EXPECT_EQ(pieces.finish_hex(), expected);
}

// The marker and length take 9 bytes, so 55 is the longest message that fits one block (55 + 9 =
// 64) and 56 needs a second. The same step occurs between 119 and 120. One byte over a mebibyte
// leaves a short last read for power-of-two buffers up to that size.
INSTANTIATE_TEST_SUITE_P(Sizes, Sha256Sizes,
                         ::testing::Values(0, 1, 55, 56, 63, 64, 65, 119, 120, 128,
                                           (1u << 20) + 1));

// The data is new on each run, so the expected digest is computed from the same file and not
// stored.
TEST(Sha256, HundredMegabyteFileMatchesSha256sum) {
    TempDir tmp;
    const fs::path file = tmp / "big.bin";
    auto made = run_command("head -c 100000000 /dev/urandom > " + shell_quote(file.string()));
    ASSERT_EQ(made.exit_code, 0);
    std::string digest;
    std::uint64_t count = 0;
    ASSERT_TRUE(sha256_of_path(file, digest, count));
    EXPECT_EQ(count, 100000000u);
    EXPECT_EQ(digest, sha256sum_of(file));
}

TEST(Sha256, PathHelpersRefuseWhatIsNotARegularFile) {
    TempDir tmp;
    write_file(tmp / "file", "content");
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "file", tmp / "link");
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // The link is refused although its target is a regular file, so the last component is not
    // followed. The FIFO has no writer, and the call must return and not wait for one.
    for (const char* name : {"dir", "link", "dangling", "missing", "fifo"}) {
        SCOPED_TRACE(name);
        std::string digest = "stale";
        std::uint64_t count = 5;
        EXPECT_FALSE(sha256_of_path(tmp / name, digest, count));
        // A refusal clears both outputs, so an old digest cannot be mistaken for the digest of
        // this entry.
        EXPECT_TRUE(digest.empty());
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(sha256_of_file((tmp / name).string(), digest, count));
    }
    std::string digest;
    std::uint64_t count = 0;
    EXPECT_FALSE(sha256_of_path("", digest, count));
    // The view is 6 bytes long and includes the NUL; cut at that byte, the name would turn into
    // "/tmp".
    EXPECT_FALSE(sha256_of_file(std::string_view("/tmp\0x", 6), digest, count));
}

TEST(Sha256, HandleHelperRefusesFoldersLinksAndNoHandle) {
    TempDir tmp;
    write_file(tmp / "file", "content");
    fs::create_symlink(tmp / "file", tmp / "link");
    platform::UniqueFd dir = platform::open_at(platform::kNoHandle, tmp.path(),
                                               platform::kOpenRead | platform::kOpenDirectory);
    // Path-only with no-follow yields a handle on the link itself, so the helper must judge the
    // type of what the handle names.
    platform::UniqueFd link = platform::open_at(platform::kNoHandle, tmp / "link",
                                                platform::kOpenPathOnly | platform::kOpenNoFollow);
    ASSERT_TRUE(dir && link);
    std::string digest, content = "stale";
    std::uint64_t count = 1;
    EXPECT_FALSE(sha256_of_handle(dir.get(), digest, count, &content));
    EXPECT_TRUE(content.empty());
    EXPECT_FALSE(sha256_of_handle(link.get(), digest, count));
    EXPECT_FALSE(sha256_of_handle(platform::kNoHandle, digest, count));
    EXPECT_EQ(count, 0u);
}

TEST(Sha256Transform, AcceleratedAgreesWithPortableOnRandomInput) {
    // The accelerated function may be called only on a CPU that has the instructions; elsewhere it
    // would end in an illegal instruction.
    if (!sha256_accelerated_available()) {
        GTEST_SKIP() << "this CPU has no SHA extensions; only the portable transform runs here";
    }
    EXPECT_EQ(sha256_selected_blocks(), &sha256_blocks_accelerated);
    std::mt19937_64 gen(20240301);
    for (int round = 0; round < 200; ++round) {
        std::size_t blocks = 1 + gen() % 40;
        std::string data = pseudo_random_bytes(blocks * 64, static_cast<std::uint32_t>(gen()));
        std::uint32_t portable[8], accelerated[8];
        for (int i = 0; i < 8; ++i) {
            // Both functions start from one random state and not from the standard one, so the
            // comparison also covers states as they occur in the middle of a message.
            portable[i] = accelerated[i] = static_cast<std::uint32_t>(gen());
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        sha256_blocks_portable(portable, bytes, blocks);
        sha256_blocks_accelerated(accelerated, bytes, blocks);
        ASSERT_EQ(0, std::memcmp(portable, accelerated, sizeof portable)) << "round " << round;
    }
}

TEST(Sha256Transform, PortableAloneGivesTheStandardDigest) {
    // The whole streaming path on the portable function, as on a CPU without extensions.
    std::string message = pseudo_random_bytes(1000, 7);
    Sha256 hash;
    hash.update(message);
    std::string expected = hash.finish_hex();

    std::uint32_t state[8];
    // The compression updates its state in place, so it works on a copy of the shared initial
    // values.
    std::copy(kSha256InitialState.begin(), kSha256InitialState.end(), state);
    std::string padded = message;
    padded += '\x80';
    while (padded.size() % 64 != 56) padded += '\0';
    // The length field counts bits. With 1000 bytes the marker makes 1001, zeros fill up to 1016,
    // and these 8 bytes complete 1024, which is 16 blocks. The value 8000 is 0x1F40, written with
    // the highest byte first.
    std::uint64_t bits = message.size() * 8;
    for (int i = 7; i >= 0; --i) padded += static_cast<char>(bits >> (8 * i));
    sha256_blocks_portable(state, reinterpret_cast<const std::uint8_t*>(padded.data()),
                           padded.size() / 64);
    char text[65];
    // Each call writes 8 digits and a NUL, which the next call overwrites; the last NUL takes the
    // 65th place.
    for (int i = 0; i < 8; ++i) std::snprintf(text + 8 * i, 9, "%08x", state[i]);
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(sha256_hex("abc").substr(0, 8), "ba7816bf");
}

}  // namespace
}  // namespace zediz::internal
