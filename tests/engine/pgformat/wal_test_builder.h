#pragma once
// Small hand-built WAL for the cases no server writes on purpose: records with a correct
// CRC laid out over 8 KB pages with real continuation headers.

#include <cstdint>
#include <vector>

#include "pg16_bytes_test_util.h"
#include "pgformat/crc32c.h"

namespace zediz::internal::test {

constexpr std::uint64_t kSysid = 7000000000000000001ull;
constexpr std::uint32_t kSegSize = 16 * 1024 * 1024;

// An empty WAL page header; a long header when `long_header`.
inline std::vector<std::uint8_t> wal_page(std::uint64_t address, std::uint16_t info = 0,
                                          std::uint32_t rem_len = 0, std::uint32_t tli = 1,
                                          std::uint64_t sysid = kSysid,
                                          std::uint32_t seg_size = kSegSize) {
    std::vector<std::uint8_t> p(8192, 0);
    store_u16(p, 0, 0xD113);
    store_u16(p, 2, info);
    store_u32(p, 4, tli);
    store_u64(p, 8, address);
    store_u32(p, 16, rem_len);
    if (info & 2) {
        store_u64(p, 24, sysid);
        store_u32(p, 32, seg_size);
        store_u32(p, 36, 8192);
    }
    return p;
}

// A whole record: header (with xl_tot_len and a correct CRC) and body.
inline std::vector<std::uint8_t> wal_record(const std::vector<std::uint8_t>& body,
                                            std::uint64_t prev, std::uint8_t rmid = 0,
                                            std::uint32_t xid = 0, std::uint8_t info = 0) {
    std::vector<std::uint8_t> r(24, 0);
    r.insert(r.end(), body.begin(), body.end());
    store_u32(r, 0, static_cast<std::uint32_t>(r.size()));
    store_u32(r, 4, xid);
    store_u64(r, 8, prev);
    r[16] = info;
    r[17] = rmid;
    const std::uint32_t state = crc32c_update(0xFFFFFFFFu, r.data() + 24, r.size() - 24);
    store_u32(r, 20, ~crc32c_update(state, r.data(), 20));
    return r;
}

// A body of only main data of `n` bytes (short header).
inline std::vector<std::uint8_t> main_data_body(std::uint8_t n) {
    std::vector<std::uint8_t> b = {255, n};
    for (std::uint8_t i = 0; i < n; ++i) b.push_back(i);
    return b;
}

// Lays records out over consecutive pages from `start` (a page address), as the server
// does: 8-byte aligned starts, page headers skipped, continuation headers written.
class WalWriter {
public:
    explicit WalWriter(std::uint64_t start, std::uint32_t tli = 1) : start_(start), tli_(tli) {
        new_page();
        pos_ = start_ + header_size(start_);
    }

    // Appends a record at the next aligned position; returns that position.
    std::uint64_t append(const std::vector<std::uint8_t>& record) {
        pos_ = (pos_ + 7) & ~std::uint64_t{7};
        if (pos_ % 8192 == 0) {
            new_page();
            pos_ += header_size(pos_);
        }
        const std::uint64_t at = pos_;
        std::size_t done = 0;
        while (done < record.size()) {
            if (pos_ % 8192 == 0) {
                new_page(static_cast<std::uint32_t>(record.size() - done));
                pos_ += header_size(pos_);
            }
            const std::size_t room = 8192 - pos_ % 8192;
            const std::size_t n = std::min(room, record.size() - done);
            std::copy(record.begin() + done, record.begin() + done + n,
                      bytes_.begin() + (pos_ - start_));
            done += n;
            pos_ += n;
        }
        last_ = at;
        return at;
    }
    // Where the next record would start (before alignment).
    std::uint64_t position() const { return pos_; }
    std::uint64_t last() const { return last_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    static std::size_t header_size(std::uint64_t address) { return address % kSegSize == 0 ? 40 : 24; }
    void new_page(std::uint32_t rem_len = 0) {
        const std::uint64_t address = start_ + bytes_.size();
        std::uint16_t info = rem_len ? 1 : 0;
        if (address % kSegSize == 0) info |= 2;
        const auto p = wal_page(address, info, rem_len, tli_);
        bytes_.insert(bytes_.end(), p.begin(), p.end());
    }

    std::uint64_t start_;
    std::uint32_t tli_;
    std::uint64_t pos_ = 0;
    std::uint64_t last_ = 0;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace zediz::internal::test
