// The UI's record of one task, and its file <work root>/tasks/<id>/tessivo_meta.json: one
// compact JSON object with twelve keys in a fixed order, then a line feed. The file is the only
// record of a task across runs; the engine never reads it.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include "ui/bridge/compact_json.h"

namespace varnholt::ui {

inline constexpr char kTaskMetaFileName[] = "tessivo_meta.json";

// UI table identifier -> engine table identifier, in insertion order.
using NativeTableIds = QList<QPair<QString, QString>>;

// The value's text form, trimmed, when it is "16" or "15"; otherwise ArgumentError named
// "pgVersion" with "unsupported_pg_major: PostgreSQL 15 or 16 is required" and the value.
// Nothing counts as an empty text.
QString validatePgMajor(const std::optional<QString>& textForm);

// The text form of a decoded JSON value: strings as they are, numbers in their shortest decimal
// form (16, 16.5), booleans as true/false, null as "null", arrays and objects as compact JSON.
QString jsonTextForm(const QJsonValue& value);

struct TaskSessionFields {
    QString id;
    QString name;
    QString type;
    QString mode = QStringLiteral("standard");
    QStringList sourcePaths;
    std::optional<QString> pgVersion;  // text form of the version as given
    QString sourceEncoding = QStringLiteral("UTF-8");
    QString status;
    std::optional<QString> error;
    QStringList selectedTargets;
    QString sourceDbPath;
    NativeTableIds nativeTableIds;
};

class TaskSession {
  public:
    // Validates the version (validatePgMajor) and stores it trimmed.
    explicit TaskSession(TaskSessionFields fields);

    const QString& id() const { return fields_.id; }
    const QString& name() const { return fields_.name; }
    const QString& type() const { return fields_.type; }
    const QString& mode() const { return fields_.mode; }
    const QStringList& sourcePaths() const { return fields_.sourcePaths; }
    const QString& pgVersion() const { return *fields_.pgVersion; }
    const QString& sourceEncoding() const { return fields_.sourceEncoding; }
    const QString& status() const { return fields_.status; }
    const std::optional<QString>& error() const { return fields_.error; }
    const QStringList& selectedTargets() const { return fields_.selectedTargets; }
    const QString& sourceDbPath() const { return fields_.sourceDbPath; }
    const NativeTableIds& nativeTableIds() const { return fields_.nativeTableIds; }
    const TaskSessionFields& fields() const { return fields_; }

    // The fields that change during a task's life.
    void setStatus(QString status) { fields_.status = std::move(status); }
    void setSelectedTargets(QStringList targets) { fields_.selectedTargets = std::move(targets); }
    void setNativeTableIds(NativeTableIds ids) { fields_.nativeTableIds = std::move(ids); }

    // The twelve keys in the file's order.
    JsonMembers toJson() const;
    // The file's bytes: compact JSON and a line feed.
    QByteArray toFileBytes() const;

    // Reads a decoded object; raises TypeError for a key of the wrong kind and FormatError for a
    // missing, blank or unsupported version.
    static TaskSession fromJson(const QJsonObject& object);
    // "15" or "16"; FormatError "legacy_task_version_missing" or "task_version_mismatch: <value>".
    static QString readPgVersion(const QJsonObject& object);

    friend bool operator==(const TaskSession& a, const TaskSession& b);

  private:
    TaskSessionFields fields_;
};

}  // namespace varnholt::ui
