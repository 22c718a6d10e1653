/*
 * Resolves three liblz4 functions at run time and forwards block compression and decompression to
 * them. The first instance() call loads the library and later calls share that object. compress
 * checks available() itself, but decompress_safe calls through its pointer unchecked, so its
 * callers must check first.
 */
#include "support/lz4_reference.h"

#include <dlfcn.h>

namespace zediz::testing {

Lz4Reference::Lz4Reference() {
    void* handle = dlopen("liblz4.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return;
    }
    compress_ = reinterpret_cast<CompressFn>(dlsym(handle, "LZ4_compress_default"));
    bound_ = reinterpret_cast<BoundFn>(dlsym(handle, "LZ4_compressBound"));
    decompress_ = reinterpret_cast<DecompressFn>(dlsym(handle, "LZ4_decompress_safe"));
    // available() looks at the other two pointers only, so a missing bound function is reported by
    // clearing compress_; compress could not size its output buffer without it.
    if (bound_ == nullptr) {
        compress_ = nullptr;
    }
}

const Lz4Reference& Lz4Reference::instance() {
    static const Lz4Reference reference;
    return reference;
}

std::vector<std::uint8_t> Lz4Reference::compress(const std::vector<std::uint8_t>& input) const {
    if (!available()) {
        return {};
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bound_(static_cast<int>(input.size()))));
    const int n = compress_(reinterpret_cast<const char*>(input.data()),
                            reinterpret_cast<char*>(out.data()), static_cast<int>(input.size()),
                            static_cast<int>(out.size()));
    if (n <= 0) {
        return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

int Lz4Reference::decompress_safe(const std::uint8_t* src, int src_size, std::uint8_t* dst,
                                  int dst_capacity) const {
    return decompress_(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), src_size,
                       dst_capacity);
}

}  // namespace zediz::testing
