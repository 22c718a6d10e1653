#pragma once
// liblz4, the reference LZ4 implementation, as an oracle for the engine's own block decoder.
// Loaded at run time (liblz4.so.1 from the system's liblz4 package), so the engine never links
// it. available() is false when the library is not installed.

#include <cstdint>
#include <string>
#include <vector>

namespace zediz::testing {

class Lz4Reference {
public:
    static const Lz4Reference& instance();

    bool available() const { return compress_ != nullptr && decompress_ != nullptr; }

    // One LZ4 block of input (LZ4_compress_default); empty when compression failed.
    std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input) const;
    // LZ4_decompress_safe: decoded size, or a negative value on malformed input.
    int decompress_safe(const std::uint8_t* src, int src_size, std::uint8_t* dst,
                        int dst_capacity) const;

private:
    Lz4Reference();
    using CompressFn = int (*)(const char*, char*, int, int);
    using BoundFn = int (*)(int);
    using DecompressFn = int (*)(const char*, char*, int, int);
    CompressFn compress_ = nullptr;
    BoundFn bound_ = nullptr;
    DecompressFn decompress_ = nullptr;
};

}  // namespace zediz::testing
