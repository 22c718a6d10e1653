/*
 * Turns errors into a sentence for the user in Chinese or English. errorTextForDisplay unwraps a
 * RecoveryApiException and hands its message to userFacingErrorText, which tries known causes
 * first, then lets a short Chinese message through, and otherwise falls back to the generic text.
 */
#include "ui/service/error_texts.h"

#include <QRegularExpression>

namespace varnholt::ui {
namespace {

QString pick(bool isChinese, const char* english, const char* chinese) {
    return isChinese ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

QString genericText(bool isChinese) {
    return pick(isChinese, "An error occurred. Restart the app or contact your administrator.",
                "程序出错，请重启软件或联系管理员");
}

// The comparison is case-sensitive, so callers pass lower-cased text and the needles must be lower
// case too.
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.contains(QLatin1String(needle))) return true;
    }
    return false;
}

// Looks at single UTF-16 units, so a character stored as a surrogate pair does not count.
bool hasCjkCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) return true;
    }
    return false;
}

bool isTechnical(const QString& lower) {
    if (containsAny(lower, {"failed", "exception", "internal", "sqlite", "nullptr"})) return true;
    // Anchored to the whole text: "disk_read_error" is a code, "see disk_read_error" is not. Being
    // static, the pattern is built once.
    static const QRegularExpression code(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]+(?:_[a-z0-9]+)+")));
    return code.match(lower).hasMatch();
}

}  // namespace

QString errorTextForDisplay(const std::exception& error, bool isChinese) {
    if (const auto* wrapped = dynamic_cast<const RecoveryApiException*>(&error)) {
        return userFacingErrorText(wrapped->message(), isChinese);
    }
    return genericText(isChinese);
}

QString userFacingErrorText(const QString& text, bool isChinese) {
    const QString trimmed = text.trimmed();
    const QString lower = trimmed.toLower();
    // Known causes are matched before the technical check, which would otherwise reject a text
    // such as "catalog build failed" for its "failed". The first matching group decides.
    if (containsAny(lower, {"catalog build failed", "no user tables", "no schema"})) {
        return pick(isChinese,
                    "No recoverable tables were found. Check the input and PostgreSQL version, "
                    "or provide the matching CREATE TABLE SQL and try again.",
                    "未找到可恢复的表。请确认输入文件和 PostgreSQL 版本，或提供对应的建表 SQL "
                    "后重试。");
    }
    if (containsAny(lower, {"unsupported_pg_major", "task_version_mismatch", "version mismatch"})) {
        return pick(isChinese,
                    "The input does not match the selected PostgreSQL version. Check the version "
                    "and try again.",
                    "输入文件与所选 PostgreSQL 版本不匹配，请确认版本后重试。");
    }
    if (containsAny(lower, {"no pages found", "no heap pages found"})) {
        return pick(isChinese, "No recoverable data was found. Check the input or selected range.",
                    "未找到可恢复的数据，请检查输入文件或所选范围。");
    }
    // The size counts UTF-16 units of the trimmed text, so 199 passes and 200 does not.
    if (!trimmed.isEmpty() && hasCjkCharacter(trimmed) && trimmed.size() < 200 &&
        !isTechnical(lower)) {
        return trimmed;
    }
    return genericText(isChinese);
}

}  // namespace varnholt::ui
