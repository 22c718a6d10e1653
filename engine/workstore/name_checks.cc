#include "workstore/name_checks.h"

namespace zediz::internal {

bool is_four_upper_hex_digits(std::string_view text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool upper_hex = c >= 'A' && c <= 'F';
        if (!digit && !upper_hex) return false;
    }
    return true;
}

}  // namespace zediz::internal
