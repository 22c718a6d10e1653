/*
 * Stateless helpers between task text and engine numbers: id text is parsed strictly, state codes
 * become words, and two predicates classify a status word or a state code.
 */
#include "ui/service/task_words.h"

#include <limits>

namespace varnholt::ui {

std::optional<qint64> parseTaskId(const QString& text) {
    qsizetype at = 0;
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative) at = 1;
    // Without this, empty text or a lone "-" would skip the loop and yield id 0.
    if (at >= text.size()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the magnitude of every int64.
    qint64 value = 0;
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    for (; at < text.size(); ++at) {
        const char16_t c = text.at(at).unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = int(c - u'0');
        // Tests before multiplying, since signed overflow is undefined. Division truncates toward
        // zero, so at -922337203685477580 a digit 8 passes and reaches kMin exactly, while 9 is
        // refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Unsigned 9223372036854775808 lands here; its negation does not fit in qint64.
    if (value == kMin) return std::nullopt;
    return -value;
}

QString statusWordForState(qint32 state) {
    switch (state) {
        case 2:
            return QStringLiteral("awaiting_selection");
        case 3:
            return QStringLiteral("recovering");
        case 4:
            return QStringLiteral("exporting");
        case 5:
            return QStringLiteral("finished");
        case 6:
            return QStringLiteral("failed");
        case 7:
            return QStringLiteral("cancelled");
        case 8:
            return QStringLiteral("scan_ready");
        default:
            return QStringLiteral("running");
    }
}

bool isCancelStatus(const QString& status) {
    const QString word = status.toLower();
    return word == u"cancelling" || word == u"cancelled";
}

// An unlisted code such as 9 reads "running" above yet is not busy here.
bool isBusyState(qint32 state) { return state == 0 || state == 1 || state == 3 || state == 4; }

}  // namespace varnholt::ui
