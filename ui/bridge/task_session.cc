/*
 * Converts a task's record between its fields and the JSON written to file. fromJson() fills gaps
 * with defaults, but refuses a string or list field of another kind and a missing or unsupported
 * PostgreSQL version. The constructor checks that version too, so sessions built directly from
 * fields obey the same rule. toJson() lists the members in a fixed order, toFileBytes() turns them
 * into bytes, and operator== compares those bytes.
 */
#include "ui/bridge/task_session.h"

#include "ui/bridge/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <cmath>

namespace varnholt::ui {
namespace {

const char* kindName(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
            return "null";
        case QJsonValue::Bool:
            return "bool";
        case QJsonValue::Double:
            return "number";
        case QJsonValue::String:
            return "string";
        case QJsonValue::Array:
            return "array";
        case QJsonValue::Object:
            return "object";
        case QJsonValue::Undefined:
            break;
    }
    return "undefined";
}

// A string or null when present; missing or null gives the fallback.
std::optional<QString> optionalString(const QJsonObject& object, const QString& key) {
    // value() gives Undefined for an absent key, so absent and null are told apart from a wrong
    // kind such as 5, which throws instead of being converted.
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) {
        throw TypeError(QStringLiteral("\"%1\" must be a string or null, found %2")
                            .arg(key, QLatin1String(kindName(value))));
    }
    return value.toString();
}

// Only a missing or null member takes the fallback; a stored "" stays empty, so an empty status
// does not become "running".
QString stringOr(const QJsonObject& object, const QString& key, const QString& fallback) {
    return optionalString(object, key).value_or(fallback);
}

QStringList stringList(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isArray()) {
        throw TypeError(QStringLiteral("\"%1\" must be an array or null, found %2")
                            .arg(key, QLatin1String(kindName(value))));
    }
    QStringList items;
    // Items of any kind are taken as text: [1, "a", null] gives "1", "a" and "null".
    for (const QJsonValue& item : value.toArray()) items.append(jsonTextForm(item));
    return items;
}

}  // namespace

QString jsonTextForm(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Double: {
            const double number = value.toDouble();
            // Whole numbers print without a fraction, so a version stored as 16 or 16.0 gives
            // "16". Below 2^53 a double holds each integer exactly and the cast to qint64 cannot
            // overflow; larger ones, such as 1e20, take the branch below and come out as "1e+20".
            if (std::floor(number) == number && std::fabs(number) < 9007199254740992.0) {
                return QString::number(static_cast<qint64>(number));
            }
            return QString::number(number, 'g', QLocale::FloatingPointShortest);
        }
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Array:
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        case QJsonValue::Object:
            return QString::fromUtf8(
                QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
    }
    return QStringLiteral("null");
}

// Gives the trimmed form, so " 16 " becomes "16", while "16.1" is refused. No value counts as
// empty text and is refused as well. The error carries the text as it was given, not trimmed.
QString validatePgMajor(const std::optional<QString>& textForm) {
    const QString trimmed = textForm.value_or(QString()).trimmed();
    if (trimmed == u"16" || trimmed == u"15") return trimmed;
    throw ArgumentError(QStringLiteral("pgVersion"),
                        QStringLiteral("unsupported_pg_major: PostgreSQL 15 or 16 is required"),
                        textForm.value_or(QString()));
}

TaskSession::TaskSession(TaskSessionFields fields) : fields_(std::move(fields)) {
    // Each session built from fields passes here, so pgVersion holds a value afterwards; toJson()
    // dereferences it without a test.
    fields_.pgVersion = validatePgMajor(fields_.pgVersion);
}

JsonMembers TaskSession::toJson() const {
    JsonMembers ids;
    for (const auto& [ui, native] : fields_.nativeTableIds) ids.emplace_back(ui, JsonValue(native));
    JsonMembers members;
    members.emplace_back(QStringLiteral("id"), JsonValue(fields_.id));
    members.emplace_back(QStringLiteral("name"), JsonValue(fields_.name));
    members.emplace_back(QStringLiteral("type"), JsonValue(fields_.type));
    members.emplace_back(QStringLiteral("mode"), JsonValue(fields_.mode));
    members.emplace_back(QStringLiteral("source_paths"), JsonValue::strings(fields_.sourcePaths));
    members.emplace_back(QStringLiteral("pg_version"), JsonValue(*fields_.pgVersion));
    members.emplace_back(QStringLiteral("source_encoding"), JsonValue(fields_.sourceEncoding));
    members.emplace_back(QStringLiteral("status"), JsonValue(fields_.status));
    // A session without an error still gets the member, so each file has the same twelve keys.
    members.emplace_back(QStringLiteral("error"),
                         fields_.error ? JsonValue(*fields_.error) : JsonValue());
    members.emplace_back(QStringLiteral("selected_targets"),
                         JsonValue::strings(fields_.selectedTargets));
    members.emplace_back(QStringLiteral("source_db_path"), JsonValue(fields_.sourceDbPath));
    members.emplace_back(QStringLiteral("native_table_ids"), JsonValue::object(std::move(ids)));
    return members;
}

QByteArray TaskSession::toFileBytes() const {
    return compactJson(JsonValue::object(toJson())) + '\n';
}

// Two failures are kept apart: an absent, null or blank version is legacy_task_version_missing,
// and any other refused one is task_version_mismatch with its text, so 14 gives
// "task_version_mismatch: 14". The number 16 and the string "16" both pass, because the value is
// turned to text first.
QString TaskSession::readPgVersion(const QJsonObject& object) {
    const QJsonValue value = object.value(QStringLiteral("pg_version"));
    if (value.isUndefined() || value.isNull() || jsonTextForm(value).trimmed().isEmpty()) {
        throw FormatError(QStringLiteral("legacy_task_version_missing"));
    }
    const QString text = jsonTextForm(value);
    try {
        return validatePgMajor(text);
    } catch (const ArgumentError&) {
        throw FormatError(QStringLiteral("task_version_mismatch: ") + text);
    }
}

TaskSession TaskSession::fromJson(const QJsonObject& object) {
    TaskSessionFields fields;
    const QJsonValue ids = object.value(QStringLiteral("native_table_ids"));
    // Unlike the other members, a value of the wrong kind is passed over here without an error and
    // leaves the list empty.
    if (ids.isObject()) {
        const QJsonObject map = ids.toObject();
        for (auto it = map.begin(); it != map.end(); ++it)
            fields.nativeTableIds.append({it.key(), jsonTextForm(it.value())});
    }
    fields.id = stringOr(object, QStringLiteral("id"), QString());
    fields.name = stringOr(object, QStringLiteral("name"), QString());
    fields.type = stringOr(object, QStringLiteral("type"), QStringLiteral("recovery"));
    fields.mode = stringOr(object, QStringLiteral("mode"), QStringLiteral("standard"));
    fields.sourcePaths = stringList(object, QStringLiteral("source_paths"));
    fields.pgVersion = readPgVersion(object);
    fields.sourceEncoding =
        stringOr(object, QStringLiteral("source_encoding"), QStringLiteral("UTF-8"));
    fields.status = stringOr(object, QStringLiteral("status"), QStringLiteral("running"));
    fields.error = optionalString(object, QStringLiteral("error"));
    fields.selectedTargets = stringList(object, QStringLiteral("selected_targets"));
    fields.sourceDbPath = stringOr(object, QStringLiteral("source_db_path"), QString());
    return TaskSession(std::move(fields));
}

bool operator==(const TaskSession& a, const TaskSession& b) {
    // A field added later counts in comparisons only once toJson() writes it.
    return a.toFileBytes() == b.toFileBytes();
}

}  // namespace varnholt::ui
