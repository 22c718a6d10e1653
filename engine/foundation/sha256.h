#pragma once
// SHA-256 (FIPS 180-4): the one digest the engine uses to prove what it stores and to build
// every fingerprint. Digests are written as 64 lower-case hexadecimal characters.
//
// The compression function runs on the CPU's SHA extensions when they are present (chosen
// once, at first use) and on portable code otherwise; both give identical results.
//
// Thread-safety: no shared state. Each Sha256 object belongs to one thread at a time;
// sha256_of_handle moves the handle's file position, so nobody else may read the handle
// during the call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

// The initial hash value of SHA-256.
inline constexpr std::array<std::uint32_t, 8> kSha256InitialState = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// A streaming SHA-256 state, a plain value without heap storage. A default-constructed
// object starts from the initial hash value. After finish_hex the object is spent and must
// not be updated again.
struct Sha256 {
    std::array<std::uint32_t, 8> state = kSha256InitialState;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_used = 0;     // 0..63 between calls
    std::uint64_t total_bytes = 0;  // all bytes added so far

    // The compression function on one 64-byte block.
    void transform(const std::uint8_t* block64);
    // Adds bytes; full blocks are compressed straight from the caller's buffer.
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Pads, compresses the last block(s) and answers the digest text.
    std::string finish_hex();
};

// Digest text of a byte string.
std::string sha256_hex(std::string_view bytes);

// Digest of the regular file at `path`, read in 64 KiB pieces. False when the path is a
// symbolic link, not a regular file (folders, FIFOs, devices), missing, or a read fails.
// `digest` is cleared first and `byte_count` holds the bytes read so far.
bool sha256_of_path(const NativePath& path, std::string& digest, std::uint64_t& byte_count);
// utf8_to_path, then sha256_of_path (false for text the OS cannot take).
bool sha256_of_file(std::string_view utf8_path, std::string& digest, std::uint64_t& byte_count);
// Digest of the whole regular file open as `handle` (opened by the caller, typically without
// following links), from its start; the position is at end of file afterwards. When
// `content` is given it receives the bytes too (meant for small files). False for
// kNoHandle, a handle on anything but a regular file, a failed seek or read.
bool sha256_of_handle(platform::NativeHandle handle, std::string& digest, std::uint64_t& byte_count,
                      std::string* content = nullptr);

// ---- Compression functions (exposed so that tests can hold them against each other) ----

// Compresses `count` consecutive 64-byte blocks into `state`.
using Sha256BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                                     std::size_t count);
void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// True when this CPU has the SHA extensions the accelerated function needs.
bool sha256_accelerated_available();
// The SHA-extension function; call only when sha256_accelerated_available().
void sha256_blocks_accelerated(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// The function Sha256 uses: accelerated when available, portable otherwise.
Sha256BlockFunction sha256_selected_blocks();

}  // namespace zediz::internal
