// CRC-32C: the dispatching form, the instruction form and the portable form agree with each
// other and with the bit-at-a-time definition, at every length and alignment.

#include "pgformat/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zediz::internal {
namespace {

// The definition, one bit at a time: the reference the fast forms must match.
std::uint32_t bitwise_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    // The running state goes in and comes out raw: neither the starting inversion nor the final
    // complement happens here, so the result compares directly with the update functions and not
    // with crc32c().
    while (n-- > 0) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i) {
            // Bits leave from the low end, so the polynomial is held in reflected form. State 2
            // shifts to 1, and state 1 shifts to 0 and then takes the polynomial.
            crc = (crc >> 1) ^ ((crc & 1u) ? 0x82F63B78u : 0u);
        }
    }
    return crc;
}

TEST(Crc32c, KnownCheckValues) {
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    // No bytes leave the all-ones starting state untouched, and its complement is 0.
    EXPECT_EQ(crc32c(nullptr, 0), 0u);
    const std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    const std::vector<std::uint8_t> ones(32, 0xFF);
    EXPECT_EQ(crc32c(ones.data(), ones.size()), 0x62A8AB43u);
}

TEST(Crc32c, EveryFormMatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 rng(12345);
    // The spare 8 bytes keep the furthest read inside the buffer: start 7 plus length 19999 ends
    // at 20006.
    std::vector<std::uint8_t> data(20000 + 8);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t start : {0u, 1u, 3u, 7u}) {
        // Lengths on and one either side of 8, 16 and 8184 catch a form that loses or repeats the
        // bytes left over after a wide step.
        for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 520u, 4096u, 8183u, 8184u, 8185u, 8192u, 8999u, 16368u, 19999u}) {
            const std::uint8_t* p = data.data() + start;
            // An arbitrary starting state shows that each form continues from what it is given
            // instead of assuming all ones.
            const std::uint32_t want = bitwise_update(0x1234567u, p, len);
            EXPECT_EQ(crc32c_update_portable(0x1234567u, p, len), want) << start << "+" << len;
            EXPECT_EQ(crc32c_update(0x1234567u, p, len), want) << start << "+" << len;
            if (crc32c_hardware_available()) {
                EXPECT_EQ(crc32c_update_hardware(0x1234567u, p, len), want) << start << "+" << len;
            }
        }
    }
}

TEST(Crc32c, UpdateContinuesAcrossSplitsAndCrcIsItsComplement) {
    const std::string text = "The record body first, then the first 20 header bytes.";
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // Both ends are included, so an empty first or second piece must leave the state as it was.
    // The complement is taken once, after the last piece.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        const std::uint32_t state = crc32c_update(0xFFFFFFFFu, p, split);
        EXPECT_EQ(~crc32c_update(state, p + split, text.size() - split), crc32c(p, text.size()));
    }
}

}  // namespace
}  // namespace zediz::internal
