// Sizes that follow the window's logical width: they step at 2560 and 3840.
#pragma once

namespace varnholt::ui {

inline int baseFontSize(int logicalWidth) {
    return logicalWidth >= 3840 ? 15 : logicalWidth >= 2560 ? 14 : 13;
}

inline int pageSpacing(int logicalWidth) {
    return logicalWidth >= 3840 ? 24 : logicalWidth >= 2560 ? 20 : 16;
}

}  // namespace varnholt::ui
