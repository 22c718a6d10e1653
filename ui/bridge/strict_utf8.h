// Strict UTF-8 decoding of text that crosses into the UI from files and from the engine.
// Overlong forms, encoded surrogates, truncated sequences and code points beyond U+10FFFF are
// refused (a FormatError), never replaced by U+FFFD as QString::fromUtf8 would.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace varnholt::ui {

// Throws FormatError("Invalid UTF-8 text: <what>") for bytes that are not UTF-8.
QString decodeUtf8Strict(QByteArrayView bytes, const QString& what);

}  // namespace varnholt::ui
