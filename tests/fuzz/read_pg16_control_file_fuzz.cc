// libFuzzer target: the control-file check on an arbitrary buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pgformat/pg_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    // Inputs shorter than a control file are also tried padded, so the field checks and the
    // CRC are reached, not only the length refusal.
    zediz::internal::PgControlRecord record;
    zediz::internal::read_pg16_control_file(bytes.data(), bytes.size(), record);
    if (bytes.size() < zediz::internal::kPgControlReadSize) {
        bytes.resize(zediz::internal::kPgControlReadSize, 0);
        if (zediz::internal::read_pg16_control_file(bytes.data(), bytes.size(), record) &&
            (record.state != 1 || !record.abi_verified)) {
            std::abort();
        }
    }
    return 0;
}
