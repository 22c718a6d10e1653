/*
 * Computes SHA-256 digests of byte strings, open handles and files. The file functions narrow down
 * step by step: text becomes a path, the path is opened without following links, and the handle is
 * read in pieces into one Sha256 object. That object buffers only incomplete blocks and passes
 * whole ones to the block function picked for this CPU. Calls must run as any number of update
 * calls followed by a single finish_hex.
 */
#include "foundation/sha256.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

constexpr std::size_t kReadPiece = 65536;

bool is_lower_hex_digest(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

Sha256BlockFunction sha256_selected_blocks() {
    // Initialisation of a local static runs once even when several threads arrive together, so the
    // CPU check is not repeated.
    static const Sha256BlockFunction selected =
        sha256_accelerated_available() ? &sha256_blocks_accelerated : &sha256_blocks_portable;
    return selected;
}

void Sha256::transform(const std::uint8_t* block64) {
    sha256_selected_blocks()(state.data(), block64, 1);
}

void Sha256::update(const void* data, std::size_t size) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    total_bytes += size;
    if (block_used > 0) {
        std::size_t take = std::min(size, block.size() - block_used);
        std::memcpy(block.data() + block_used, in, take);
        block_used += take;
        in += take;
        size -= take;
        // Still not a full block: the input is used up, and the bytes wait for the next update or
        // for finish_hex.
        if (block_used < block.size()) {
            return;
        }
        transform(block.data());
        block_used = 0;
    }
    // The buffer is empty at this point, so whole blocks need no copy. With 10 bytes buffered and
    // 200 added, 54 complete the first block, 128 are compressed here and 18 stay in the buffer.
    std::size_t whole = size / 64;
    if (whole > 0) {
        sha256_selected_blocks()(state.data(), in, whole);
        in += whole * 64;
        size -= whole * 64;
    }
    if (size > 0) {
        std::memcpy(block.data(), in, size);
        block_used = size;
    }
}

std::string Sha256::finish_hex() {
    // Taken in bits before padding, which is written straight into the block and so never counts
    // towards the length.
    const std::uint64_t bit_length = total_bytes * 8;
    block[block_used++] = 0x80;
    // The last 8 bytes of the final block hold the length. A 55-byte message just fits with its
    // 0x80 marker; at 56 bytes the marker brings block_used to 57, and a second block is needed.
    if (block_used > 56) {
        std::memset(block.data() + block_used, 0, block.size() - block_used);
        transform(block.data());
        block_used = 0;
    }
    std::memset(block.data() + block_used, 0, 56 - block_used);
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: a 3-byte message has 24 bits, so block[63] is 24 and the
        // seven bytes before it are 0.
        block[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
    }
    transform(block.data());
    block_used = 0;

    static constexpr char kHex[] = "0123456789abcdef";
    std::string digest(64, '0');
    for (int word = 0; word < 8; ++word) {
        for (int nibble = 0; nibble < 8; ++nibble) {
            digest[word * 8 + nibble] = kHex[(state[word] >> (28 - 4 * nibble)) & 0xF];
        }
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

bool sha256_of_handle(platform::NativeHandle handle, std::string& digest, std::uint64_t& byte_count,
                      std::string* content) {
    digest.clear();
    byte_count = 0;
    if (content != nullptr) {
        content->clear();
    }
    platform::FileStatus status;
    if (handle == platform::kNoHandle || !platform::status_of_handle(handle, status) ||
        status.kind != platform::FileKind::kRegular || !platform::seek_to_start(handle)) {
        return false;
    }
    Sha256 hash;
    std::vector<std::uint8_t> buffer(kReadPiece);
    for (;;) {
        std::size_t got = 0;
        if (!platform::read_some(handle, buffer.data(), buffer.size(), &got)) {
            // The digest stays empty here, while byte_count and content keep what was read before
            // the failure.
            return false;
        }
        if (got == 0) {
            break;
        }
        hash.update(buffer.data(), got);
        byte_count += got;
        if (content != nullptr) {
            content->append(reinterpret_cast<const char*>(buffer.data()), got);
        }
    }
    digest = hash.finish_hex();
    return is_lower_hex_digest(digest);
}

bool sha256_of_path(const NativePath& path, std::string& digest, std::uint64_t& byte_count) {
    digest.clear();
    byte_count = 0;
    if (path.empty() || is_reparse_point(path)) {
        return false;
    }
    // Opened without following a link swapped in after the check above; a FIFO cannot
    // stall the open, and a non-regular file is refused by sha256_of_handle.
    platform::UniqueFd file = platform::open_at(platform::kNoHandle, to_extended_path(path),
                                                platform::kOpenRead | platform::kOpenNoFollow);
    if (!file) {
        return false;
    }
    return sha256_of_handle(file.get(), digest, byte_count);
}

bool sha256_of_file(std::string_view utf8_path, std::string& digest, std::uint64_t& byte_count) {
    digest.clear();
    byte_count = 0;
    // Exceptions from the path conversion or from allocation end here as false.
    try {
        return sha256_of_path(utf8_to_path(utf8_path), digest, byte_count);
    } catch (...) {
        return false;
    }
}

}  // namespace zediz::internal
