// Stand-ins until the foundation's SHA-256 and contained paths, the scan folder's path reads
// and the format readers' page LSN are on the main line.

#include "workstore/s1_standins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace zediz::internal::scan_store_standin {

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Sha256 {
public:
    void update(const uint8_t* data, size_t size) {
        total_ += size;
        while (size > 0) {
            const size_t take = std::min(size, sizeof(block_) - used_);
            std::memcpy(block_ + used_, data, take);
            used_ += take;
            data += take;
            size -= take;
            if (used_ == sizeof(block_)) {
                transform();
                used_ = 0;
            }
        }
    }
    std::string finish_hex() {
        const uint64_t bits = total_ * 8;
        const uint8_t pad = 0x80;
        update(&pad, 1);
        const uint8_t zero = 0;
        while (used_ != 56) update(&zero, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        update(length, 8);
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (uint32_t word : state_) {
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xf]);
        }
        return out;
    }

private:
    void transform() {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = (uint32_t(block_[4 * i]) << 24) | (uint32_t(block_[4 * i + 1]) << 16) |
                   (uint32_t(block_[4 * i + 2]) << 8) | uint32_t(block_[4 * i + 3]);
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

bool plain_leaf(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return hash.finish_hex();
}

bool sha256_of_path(const std::filesystem::path& path, std::string& digest, uint64_t& byte_count) {
    digest.clear();
    byte_count = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    Sha256 hash;
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        hash.update(buffer.data(), static_cast<size_t>(got));
        byte_count += static_cast<uint64_t>(got);
    }
    ::close(fd);
    digest = hash.finish_hex();
    return true;
}

bool sha256_of_file(const std::string& utf8_path, std::string& digest, uint64_t& byte_count) {
    return sha256_of_path(std::filesystem::path(utf8_path), digest, byte_count);
}

bool resolve_contained_path(const std::filesystem::path& root, const std::vector<std::string>& components,
                            std::filesystem::path& resolved, std::string* error, bool) {
    resolved.clear();
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    struct stat st {};
    if (ec || components.empty() || ::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error != nullptr) *error = "path_containment_violation";
        return false;
    }
    std::filesystem::path current = canonical;
    for (const std::string& name : components) {
        if (!plain_leaf(name)) {
            if (error != nullptr) *error = "path_containment_violation";
            return false;
        }
        current /= name;
        if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (error != nullptr) *error = "path_containment_violation";
            return false;
        }
    }
    resolved = current;
    return true;
}

bool read_path_range(const std::string& path, uint64_t offset, int32_t length, std::vector<uint8_t>& bytes) {
    if (length < 0) {
        bytes.clear();
        return false;
    }
    bytes.assign(static_cast<size_t>(length), 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return done == bytes.size();
}

uint64_t page_lsn(const uint8_t* page) {
    const auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    };
    return (uint64_t(le32(page)) << 32) | le32(page + 4);
}

}  // namespace zediz::internal::scan_store_standin

// Weak stand-in for the task-identity store's version check; the work store's own
// definition replaces it at link time once it exists.
#include "workstore/s1_sql.h"
#include "workstore/work_store.h"

namespace zediz::internal {

__attribute__((weak)) bool WorkStore::check_scan_generation_version(const std::string& scan_generation,
                                                                    std::string& task_identity_fingerprint,
                                                                    std::string* error) const {
    task_identity_fingerprint.clear();
    ScanStatement query(db,
                        "SELECT v.pg_major,v.task_identity_fingerprint,i.pg_major_version,i.locked,"
                        "i.identity_fingerprint FROM scan_generation_version v JOIN task_pg_identity i ON "
                        "i.singleton=1 WHERE v.scan_generation=?");
    if (!query.ok() || !query.text(1, scan_generation)) {
        return set_scan_error(error, "scan_generation_version_query_failed");
    }
    if (query.step() != SQLITE_ROW) return set_scan_error(error, "scan_generation_version_missing");
    const std::string version = query.column_string(1);
    if (query.column_int(0) != 16 || query.column_int(2) != 16 || query.column_int(3) != 1 || version.size() != 64 ||
        version != query.column_string(4)) {
        return set_scan_error(error, "task_version_mismatch");
    }
    task_identity_fingerprint = version;
    return true;
}

}  // namespace zediz::internal
