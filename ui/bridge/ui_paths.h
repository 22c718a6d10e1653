// Lexical path rules of the UI's own folders (the work root, log folders, task folders).
// '/' is the only separator; '\' is an ordinary name character. Nothing touches the disk.
#pragma once

#include <QString>

namespace varnholt::ui {

// Repeated separators collapse, "." segments are dropped, each ".." removes the segment before
// it where there is one (a leading "..", or one right after the root, stays), and a trailing
// separator is dropped. The path is not made absolute and blanks are kept: they are name
// characters. An empty relative result is "."; the root alone stays "/".
QString normalisePath(const QString& path);

// left + "/" + right, without a second separator when left already ends with one.
QString joinPath(const QString& left, const QString& right);

}  // namespace varnholt::ui
