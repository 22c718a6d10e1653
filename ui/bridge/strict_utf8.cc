#include "ui/bridge/strict_utf8.h"

#include "ui/bridge/errors.h"

#include <QStringDecoder>

namespace varnholt::ui {

QString decodeUtf8Strict(QByteArrayView bytes, const QString& what) {
    // Stateless: a sequence cut off at the end is an error, not state kept for more input.
    // The byte-order mark is kept as text; callers that allow one strip it themselves.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatError(QStringLiteral("Invalid UTF-8 text: ") + what);
    return text;
}

}  // namespace varnholt::ui
