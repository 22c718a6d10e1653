// A small JSON value that keeps its members in the order they were added, and its compact
// text form. (QJsonObject sorts its keys; the task metadata file's keys have a fixed order.)
// Text: no blanks or line breaks between tokens; quote, backslash and control characters
// escaped; every other character written as UTF-8 as it is.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace varnholt::ui {

class JsonValue;
using JsonMembers = std::vector<std::pair<QString, JsonValue>>;

class JsonValue {
  public:
    enum class Kind { Null, String, Array, Object };

    JsonValue() = default;  // null
    JsonValue(QString text) : kind_(Kind::String), text_(std::move(text)) {}
    static JsonValue strings(const QStringList& items);
    static JsonValue object(JsonMembers members);

    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }
    const std::vector<JsonValue>& items() const { return items_; }
    const JsonMembers& members() const { return members_; }

  private:
    Kind kind_ = Kind::Null;
    QString text_;
    std::vector<JsonValue> items_;
    JsonMembers members_;
};

QByteArray compactJson(const JsonValue& value);

}  // namespace varnholt::ui
