// The preview's rules over single values: the text a cell shows, the comparison the Filter and
// Sort dialogs use, the filter conditions, and the sort itself. Pure functions over Qt Core.
//
// A value is "absent" (std::nullopt) when the row has no such column or holds JSON null; any
// other value is compared and shown through its text form.
//
// Comparison of two present values, first rule that applies:
//   1. both texts, trimmed, read as numbers: decimal integers (leading zeros are decimal),
//      "0x"/"0X" hexadecimal integers, decimal reals with an optional exponent; an optional
//      sign. They compare by exact value (never through double: integers beyond 2^63 and more
//      than 17 significant digits stay distinct). "inf" and "nan" are no numbers. Hexadecimal
//      texts of more than kMaxHexDigits significant digits are no numbers (their conversion
//      would cost quadratic time).
//   2. both read as ISO 8601 date-times: a date, optionally followed by "T" or a blank and a
//      time hh:mm[:ss[.fraction]], then optionally "Z", "+hh", "+hh:mm" or "+hhmm"; they
//      compare as instants at microsecond precision (further fraction digits are dropped).
//      Without an offset the time is local time.
//   3. otherwise the lower-case texts by UTF-16 code units.
// The comparison is no strict weak order over mixed values ("2" < "10" as numbers, "10" <
// "10a" and "10a" < "2" as texts), so sorting uses sortPreviewRows, a merge sort that stays
// within its range whatever the comparison answers.
//
// Thread-safety: reentrant.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace varnholt::ui {

using PreviewValue = std::optional<QString>;

inline constexpr qsizetype kPreviewCellLimit = 2048;
inline constexpr qsizetype kMaxHexDigits = 4096;

// The text form of a row's JSON value, or nothing for null and undefined.
PreviewValue previewValueOf(const QJsonValue& value);
// The row's value of a column (absent when the row has none).
PreviewValue previewValueOf(const QJsonObject& row, const QString& column);

// Empty for an absent value; a text of more than 2048 UTF-16 units is cut to 2048 units (2047
// when the 2048th is a high surrogate) and "…" appended.
QString previewCellText(const PreviewValue& value);

// An exact decimal number: sign, significant digits (no leading or trailing zero) and the
// exponent of the digits' point, value = sign * 0.digits * 10^exponent.
struct PreviewNumber {
    int sign = 0;  // -1, 0, +1
    QString digits;
    std::int64_t exponent = 0;
};
std::optional<PreviewNumber> parsePreviewNumber(const QString& text);
int comparePreviewNumbers(const PreviewNumber& a, const PreviewNumber& b);

// Microseconds since 1970-01-01T00:00:00Z, or nothing when the text is no date-time.
std::optional<std::int64_t> parsePreviewInstant(const QString& text);

// A value read once for many comparisons.
struct PreviewKey {
    bool absent = true;
    std::optional<PreviewNumber> number;
    std::optional<std::int64_t> instant;
    QString lower;
};
PreviewKey previewKeyOf(const PreviewValue& value);
int comparePreviewKeys(const PreviewKey& a, const PreviewKey& b);

// Negative, 0 or positive: absent values first, then the rules above.
int comparePreviewValues(const PreviewValue& a, const PreviewValue& b);

// The filter conditions, in the dialog's order.
QStringList previewFilterConditions();
// "=", "!=", ">", "<", ">=", "<=" by comparePreviewValues against the filter text; "LIKE" by
// the pattern ("%" any run, "_" one character, the whole value; without either: contains),
// ignoring case, "." matching line breaks, an absent value as empty text. Any other
// condition passes nothing.
bool matchesFilter(const PreviewValue& value, const QString& condition, const QString& filterText);

// Sorts `order` (indexes into the caller's rows) by the three-way `compare` of two indexes
// (negative: the first goes first): stable, O(n log n) calls, and every access stays within
// the list whatever `compare` answers, so a comparison that is no order cannot break it.
void mergeSortIndexes(QList<qsizetype>& order,
                      const std::function<int(qsizetype, qsizetype)>& compare);

}  // namespace varnholt::ui
