// libFuzzer target: WAL inventory and record decoding on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pgformat/wal_record.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    decode_wal_buffer(bytes);
    // The same bytes as whole pages (cut or padded to 8 KB chunks), so the page and record
    // rules are reached and not only the length refusal.
    const std::size_t pages = size == 0 ? 1 : (size + 8191) / 8192;
    bytes.resize(pages * 8192, 0);
    const WalDecodeResult result = decode_wal_records(bytes.data(), bytes.size(), false);
    for (const WalRecord& record : result.records) {
        if (record.record_bytes.size() != record.xl_tot_len || record.computed_crc != record.xl_crc) {
            std::abort();
        }
    }
    return 0;
}
