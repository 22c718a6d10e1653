// Any bytes as one LZ4 block, with a raw size taken from the input, decoded by the engine and
// by liblz4's safe decoder (LZ4_decompress_safe) into a buffer of exactly that size. Both must
// give the same verdict (liblz4 succeeds when it returns the raw size) and, on success, the
// same bytes. The one difference allowed: a match offset of zero, which the format forbids and
// liblz4 does not check; the engine refuses it.
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pgformat/lz4.h"

namespace {

// Whether the block, walked sequence by sequence, holds a match with offset zero. Only asked
// of blocks liblz4 accepted, so the walk stops at the first malformed length.
bool has_zero_offset(const std::uint8_t* in, std::size_t n) {
    std::size_t ip = 0;
    auto extend = [&](std::size_t& length) {
        std::uint8_t b = 0;
        do {
            if (ip >= n) return false;
            b = in[ip++];
            length += b;
        } while (b == 255);
        return true;
    };
    while (ip < n) {
        const std::uint8_t token = in[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return false;
        if (literals > n - ip) return false;
        ip += literals;
        if (ip == n || n - ip < 2) return false;
        if ((in[ip] | in[ip + 1]) == 0) return true;
        ip += 2;
        std::size_t match = token & 0x0F;
        if (match == 15 && !extend(match)) return false;
    }
    return false;
}

// Decodes the block at one raw size both ways and traps on any difference but the one allowed.
void compare_at(const std::vector<std::uint8_t>& block, std::uint32_t raw) {
    const auto ours = zediz::internal::lz4_decompress_exact(
        block.data(), static_cast<std::int32_t>(block.size()), static_cast<std::int32_t>(raw));
    if (raw == 0) {
        if (!ours.empty()) __builtin_trap();
        return;
    }
    std::vector<std::uint8_t> theirs(raw);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(theirs.data()),
                                      static_cast<int>(block.size()), static_cast<int>(raw));
    const bool liblz4_ok = n == static_cast<int>(raw);
    if (!ours.empty()) {
        if (ours.size() != raw || !liblz4_ok || ours != theirs) __builtin_trap();
    } else if (liblz4_ok && !has_zero_offset(block.data(), block.size())) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    constexpr std::uint32_t kMaxRaw = 1u << 20;  // TOAST-sized values
    std::uint32_t raw;
    std::memcpy(&raw, data, 4);
    raw %= kMaxRaw + 1;
    // A copy of exactly the block, so a read past its end is caught.
    const std::vector<std::uint8_t> block(data + 4, data + size);
    compare_at(block, raw);
    // Guessing the exact raw size is rare for the fuzzer, so also try the size the block
    // itself decodes to in a larger buffer (liblz4's end-of-block rules depend on the buffer's
    // end, so the exact-size decode is compared again).
    if (!block.empty()) {
        std::vector<std::uint8_t> wide(kMaxRaw);
        const int n = LZ4_decompress_safe(
            reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(wide.data()),
            static_cast<int>(block.size()), static_cast<int>(wide.size()));
        if (n > 0 && static_cast<std::uint32_t>(n) != raw) {
            compare_at(block, static_cast<std::uint32_t>(n));
        }
    }
    return 0;
}
