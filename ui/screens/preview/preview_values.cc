/*
 * Decides how a JSON cell is displayed, ordered and filtered. A cell becomes optional text, and
 * previewKeyOf reads that text as a number or, failing that, as a point in time, with the
 * lower-case text kept as a fallback. Sorting compares keys prepared in advance, while the
 * filter's comparison conditions build theirs on the spot, but both end in comparePreviewKeys and
 * so agree on the order. Numbers are kept as sign, significant digits and decimal exponent, so
 * long integers compare exactly where a double would round. The functions share no mutable state.
 */
#include "ui/screens/preview/preview_values.h"

#include "ui/bridge/task_session.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace varnholt::ui {

PreviewValue previewValueOf(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined()) return std::nullopt;
    return jsonTextForm(value);
}

// A column missing from the row is treated like a JSON null.
PreviewValue previewValueOf(const QJsonObject& row, const QString& column) {
    const auto found = row.constFind(column);
    if (found == row.constEnd()) return std::nullopt;
    return previewValueOf(found.value());
}

QString previewCellText(const PreviewValue& value) {
    if (!value) return QString();
    if (value->size() <= kPreviewCellLimit) return *value;
    qsizetype keep = kPreviewCellLimit;
    // The limit counts UTF-16 units. When the last kept unit is the first half of a surrogate
    // pair, it is dropped too, so no broken character stands before the ellipsis.
    if (value->at(keep - 1).isHighSurrogate()) --keep;
    return value->left(keep) + QChar(0x2026);
}

namespace {

// ASCII digits only. QChar::isDigit also accepts digits of other scripts, for which subtracting
// '0' would give wrong values.
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

int hexValue(QChar c) {
    if (isDigit(c)) return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
    return -1;
}

// Decimal digits of a hexadecimal integer (significant digits only, no leading zero).
QString hexToDecimal(QStringView hex) {
    // Little-endian limbs of base 10^9.
    std::vector<std::uint32_t> limbs;
    for (QChar c : hex) {
        // The caller must have checked the digits, since a -1 would turn into a huge carry here.
        std::uint64_t carry = std::uint64_t(hexValue(c));
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t v = std::uint64_t(limb) * 16 + carry;
            limb = std::uint32_t(v % 1000000000u);
            carry = v / 1000000000u;
        }
        // The carry out of a limb is at most 15, so one digit adds at most one limb. A leading
        // zero adds none, which is why zero ends with no limbs at all.
        while (carry) {
            limbs.push_back(std::uint32_t(carry % 1000000000u));
            carry /= 1000000000u;
        }
    }
    if (limbs.empty()) return QString();
    QString out = QString::number(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        // Inner zeros must be restored: 3B9ACA00 gives the limbs 0 and 1, which read "1" and
        // "000000000". Without padding the result would be "10".
        out += QString::number(*it).rightJustified(9, u'0');
    }
    return out;
}

// Small enough that the sum of two capped values, or a capped value times 10 plus a digit, stays
// within 64 bits. Exponents beyond the cap become equal, and then the digits decide.
constexpr std::int64_t kExponentCap = std::int64_t(1) << 50;

std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) {
    return std::clamp(a + b, -kExponentCap, kExponentCap);
}

// digits as given (may hold leading and trailing zeros), point after `pointAt` digits.
PreviewNumber normalise(int sign, QString digits, std::int64_t pointAt) {
    // The result stands for 0.digits times ten to the exponent. "0012.50" arrives as 001250 with
    // the point after 4 digits and becomes 125 with exponent 2. "0.05" becomes 5 with exponent -1.
    qsizetype lead = 0;
    while (lead < digits.size() && digits[lead] == u'0') ++lead;
    qsizetype end = digits.size();
    while (end > lead && digits[end - 1] == u'0') --end;
    // Zero has one form without a sign, so "-0", "0.00" and "0x0" compare equal.
    if (lead == end) return PreviewNumber{0, QString(), 0};
    return PreviewNumber{sign, digits.mid(lead, end - lead), saturatedAdd(pointAt, -lead)};
}

}  // namespace

std::optional<PreviewNumber> parsePreviewNumber(const QString& input) {
    const QString text = input.trimmed();
    qsizetype i = 0;
    int sign = 1;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        sign = text[i] == u'-' ? -1 : 1;
        ++i;
    }
    if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        const QStringView hex = QStringView(text).mid(i + 2);
        if (hex.isEmpty()) return std::nullopt;
        qsizetype lead = 0;
        for (QChar c : hex) {
            if (hexValue(c) < 0) return std::nullopt;
        }
        while (lead < hex.size() && hex[lead] == u'0') ++lead;
        // Leading zeros do not count towards the limit. It bounds the conversion, whose work grows
        // with the square of the digit count.
        if (hex.size() - lead > kMaxHexDigits) return std::nullopt;
        const QString digits = hexToDecimal(hex.mid(lead));
        return normalise(sign, digits, digits.size());
    }
    QString digits;
    std::int64_t pointAt = 0;
    bool anyDigit = false;
    while (i < text.size() && isDigit(text[i])) {
        digits += text[i++];
        anyDigit = true;
    }
    // The point lies after the integer digits, so ".5" gives 0 and "5." gives 1. Both are
    // accepted, but a lone "." fails the digit test below.
    pointAt = digits.size();
    if (i < text.size() && text[i] == u'.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            digits += text[i++];
            anyDigit = true;
        }
    }
    if (!anyDigit) return std::nullopt;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        int expSign = 1;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
            expSign = text[i] == u'-' ? -1 : 1;
            ++i;
        }
        if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
        std::int64_t exponent = 0;
        while (i < text.size() && isDigit(text[i])) {
            exponent = std::min(kExponentCap, exponent * 10 + (text[i++].unicode() - u'0'));
        }
        pointAt = saturatedAdd(pointAt, expSign * exponent);
    }
    // The whole trimmed text has to be used up: "12 kg" is not a number.
    if (i != text.size()) return std::nullopt;
    return normalise(sign, std::move(digits), pointAt);
}

int comparePreviewNumbers(const PreviewNumber& a, const PreviewNumber& b) {
    if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
    if (a.sign == 0) return 0;
    int magnitude = 0;
    // Since the first digit is never zero, the larger exponent means the larger magnitude: 9 is
    // 0.9 with exponent 1, and 10 is 0.1 with exponent 2.
    if (a.exponent != b.exponent) {
        magnitude = a.exponent < b.exponent ? -1 : 1;
    } else {
        // Same exponent: the digit strings compare lexicographically (no trailing zeros, so a
        // proper prefix is the smaller number).
        const int c = a.digits.compare(b.digits);
        magnitude = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return a.sign > 0 ? magnitude : -magnitude;
}

namespace {

// Reads `count` digits at i; -1 when they are not all digits.
int readDigits(const QString& t, qsizetype& i, int count) {
    // The position moves only on success. The callers' range checks also catch the -1.
    if (i + count > t.size()) return -1;
    int v = 0;
    for (int k = 0; k < count; ++k) {
        if (!isDigit(t[i + k])) return -1;
        v = v * 10 + (t[i + k].unicode() - u'0');
    }
    i += count;
    return v;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so that the leap day comes last; January and February belong
    // to the year before. For 1970-01-01 this gives era 4, year 369 and day 306, which add up to
    // 719468, and the final subtraction makes that 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr std::int64_t kMicrosPerSecond = 1000000;

}  // namespace

std::optional<std::int64_t> parsePreviewInstant(const QString& input) {
    const QString t = input.trimmed();
    qsizetype i = 0;
    // Year: 4 to 6 digits.
    std::int64_t year = 0;
    qsizetype yearDigits = 0;
    // A seventh digit is left unread and then fails the test for "-".
    while (i < t.size() && isDigit(t[i]) && yearDigits < 6) {
        year = year * 10 + (t[i++].unicode() - u'0');
        ++yearDigits;
    }
    if (yearDigits < 4 || i >= t.size() || t[i] != u'-') return std::nullopt;
    ++i;
    const int month = readDigits(t, i, 2);
    if (month < 1 || month > 12 || i >= t.size() || t[i] != u'-') return std::nullopt;
    ++i;
    const int day = readDigits(t, i, 2);
    if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    std::int64_t micros = 0;
    std::optional<int> offsetSeconds;
    if (i < t.size()) {
        if (t[i] != u'T' && t[i] != u't' && t[i] != u' ') return std::nullopt;
        ++i;
        hour = readDigits(t, i, 2);
        if (hour < 0 || hour > 23 || i >= t.size() || t[i] != u':') return std::nullopt;
        ++i;
        minute = readDigits(t, i, 2);
        if (minute < 0 || minute > 59) return std::nullopt;
        if (i < t.size() && t[i] == u':') {
            ++i;
            second = readDigits(t, i, 2);
            if (second < 0 || second > 59) return std::nullopt;
            if (i < t.size() && (t[i] == u'.' || t[i] == u',')) {
                ++i;
                qsizetype fractionDigits = 0;
                while (i < t.size() && isDigit(t[i])) {
                    // Digits after the sixth are read but cut off, not rounded: ".1234567" gives
                    // 123456. Shorter fractions are filled up below, so ".5" gives 500000.
                    if (fractionDigits < 6) micros = micros * 10 + (t[i].unicode() - u'0');
                    ++fractionDigits;
                    ++i;
                }
                if (fractionDigits == 0) return std::nullopt;
                for (qsizetype k = fractionDigits; k < 6; ++k) micros *= 10;
            }
        }
        if (i < t.size()) {
            if (t[i] == u'Z' || t[i] == u'z') {
                offsetSeconds = 0;
                ++i;
            } else if (t[i] == u'+' || t[i] == u'-') {
                const int sign = t[i] == u'-' ? -1 : 1;
                ++i;
                const int oh = readDigits(t, i, 2);
                if (oh < 0 || oh > 23) return std::nullopt;
                int om = 0;
                if (i < t.size()) {
                    // The colon is optional and the minutes may be missing: "+05:30", "+0530" and
                    // "+05" are all read.
                    if (t[i] == u':') ++i;
                    om = readDigits(t, i, 2);
                    if (om < 0 || om > 59) return std::nullopt;
                }
                offsetSeconds = sign * (oh * 3600 + om * 60);
            } else {
                return std::nullopt;
            }
            if (i != t.size()) return std::nullopt;
        }
    }
    const std::int64_t secondsOfDay = (hour * 60 + minute) * 60 + second;
    if (offsetSeconds) {
        // An offset ahead of UTC is subtracted: 01:00 at +01:00 on 1970-01-01 is instant 0.
        const std::int64_t seconds =
            daysFromCivil(year, month, day) * 86400 + secondsOfDay - *offsetSeconds;
        return seconds * kMicrosPerSecond + micros;
    }
    // Text without an offset, including a bare date, is taken in the machine's local time zone, so
    // its instant depends on that setting.
    const QDateTime local(QDate(int(year), month, day), QTime(hour, minute, second), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
    return local.toMSecsSinceEpoch() * 1000 + micros;
}

PreviewKey previewKeyOf(const PreviewValue& value) {
    PreviewKey key;
    if (!value) return key;
    key.absent = false;
    key.number = parsePreviewNumber(*value);
    // Tried only when the number reading failed, so a key never holds both.
    if (!key.number) key.instant = parsePreviewInstant(*value);
    key.lower = value->toLower();
    return key;
}

int comparePreviewKeys(const PreviewKey& a, const PreviewKey& b) {
    // Absent values rank below all present ones and equal each other. Further down, a mixed pair
    // such as 9 and "n/a" is compared as lower-case text.
    if (a.absent || b.absent) return a.absent == b.absent ? 0 : a.absent ? -1 : 1;
    if (a.number && b.number) return comparePreviewNumbers(*a.number, *b.number);
    // A text that reads as a number is never also taken as a date-time ("2024" is a number).
    if (a.instant && b.instant && !a.number && !b.number) {
        return *a.instant < *b.instant ? -1 : *a.instant > *b.instant ? 1 : 0;
    }
    const int c = a.lower.compare(b.lower);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int comparePreviewValues(const PreviewValue& a, const PreviewValue& b) {
    return comparePreviewKeys(previewKeyOf(a), previewKeyOf(b));
}

QStringList previewFilterConditions() {
    return {QStringLiteral("="),  QStringLiteral("!="), QStringLiteral(">"),   QStringLiteral("<"),
            QStringLiteral(">="), QStringLiteral("<="), QStringLiteral("LIKE")};
}

bool matchesFilter(const PreviewValue& value, const QString& condition, const QString& filterText) {
    if (condition == u"LIKE") {
        QString pattern;
        // With a wildcard the pattern must cover the whole value, so "ab%" matches "Abc" but not
        // "xabc". Without one, the text may stand anywhere in the value.
        if (filterText.contains(u'%') || filterText.contains(u'_')) {
            for (QChar c : filterText) {
                if (c == u'%') {
                    pattern += QStringLiteral(".*");
                } else if (c == u'_') {
                    pattern += u'.';
                } else {
                    pattern += QRegularExpression::escape(QString(c));
                }
            }
        } else {
            pattern = QStringLiteral(".*") + QRegularExpression::escape(filterText) +
                      QStringLiteral(".*");
        }
        // Anchored with \A and \z: "$" would also match before a final line break.
        const QRegularExpression re(QRegularExpression::anchoredPattern(pattern),
                                    QRegularExpression::CaseInsensitiveOption |
                                        QRegularExpression::DotMatchesEverythingOption);
        // An absent value is matched as empty text, so "%" accepts it.
        return re.match(value.value_or(QString())).hasMatch();
    }
    // Equality follows the typed comparison: the filter text "1.0" matches a cell "1". An absent
    // cell ranks lowest and so passes "<", "<=" and "!=" whatever the filter text is.
    const int r = comparePreviewValues(value, PreviewValue(filterText));
    if (condition == u"=") return r == 0;
    if (condition == u"!=") return r != 0;
    if (condition == u">") return r > 0;
    if (condition == u"<") return r < 0;
    if (condition == u">=") return r >= 0;
    if (condition == u"<=") return r <= 0;
    // An unknown condition lets no row through.
    return false;
}

void mergeSortIndexes(QList<qsizetype>& order,
                      const std::function<int(qsizetype, qsizetype)>& compare) {
    const qsizetype n = order.size();
    if (n < 2) return;
    QList<qsizetype> buffer(n);
    QList<qsizetype>* from = &order;
    QList<qsizetype>* to = &buffer;
    // Merges bottom-up: runs of 1, 2, 4 and so on are joined in pairs, and the two lists swap
    // roles after each pass.
    for (qsizetype width = 1; width < n; width *= 2) {
        for (qsizetype lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are cut at the end. With 5 elements and width 2, the last run starts at
            // 4 with no partner and is simply copied.
            const qsizetype mid = std::min(lo + width, n);
            const qsizetype hi = std::min(lo + 2 * width, n);
            qsizetype a = lo, b = mid, out = lo;
            while (a < mid && b < hi) {
                // The right element goes first only when it is strictly smaller: stable.
                if (compare((*from)[b], (*from)[a]) < 0) {
                    (*to)[out++] = (*from)[b++];
                } else {
                    (*to)[out++] = (*from)[a++];
                }
            }
            while (a < mid) (*to)[out++] = (*from)[a++];
            while (b < hi) (*to)[out++] = (*from)[b++];
        }
        std::swap(from, to);
    }
    // After an odd number of passes the result lies in the buffer: 5 elements need three passes
    // and a copy, 4 need two and none.
    if (from != &order) order = *from;
}

}  // namespace varnholt::ui
