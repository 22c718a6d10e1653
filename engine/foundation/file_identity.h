#pragma once
// The identity of one open file or folder: the volume it lives on and its id within that
// volume. Two handles name the same object exactly when their identities are the same. On
// POSIX the platform layer fills `volume_serial` from st_dev and the first eight bytes of
// `file_id` from st_ino (native byte order; the rest stays zero).

#include <array>
#include <cstdint>

namespace zediz::internal {

struct FileIdentity {
    std::uint64_t volume_serial = 0;
    std::array<std::uint8_t, 16> file_id{};
    // True only when the identity was read from an open handle.
    bool valid = false;

    // True when both identities are valid and name the same object. An invalid identity
    // equals nothing, not even itself, so a failed read can never pass for a match.
    bool same_as(const FileIdentity& other) const {
        return valid && other.valid && volume_serial == other.volume_serial &&
               file_id == other.file_id;
    }
};

}  // namespace zediz::internal
