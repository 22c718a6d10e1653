/*
 * Turns a JsonValue tree into text by walking it depth first and appending to a single byte array.
 * append() picks the form by kind and calls itself for array items and object members, while
 * appendString() handles both text values and keys, so the two are escaped alike.
 */
#include "ui/bridge/compact_json.h"

namespace varnholt::ui {
namespace {

void appendString(QByteArray& out, const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text.toUtf8()) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test for control characters below; as unsigned they are 0x80 or more and are
        // copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append(QByteArray& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            out += "null";
            return;
        case JsonValue::Kind::String:
            appendString(out, value.text());
            return;
        case JsonValue::Kind::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& item : value.items()) {
                if (!first) out += ',';
                first = false;
                append(out, item);
            }
            out += ']';
            return;
        }
        case JsonValue::Kind::Object: {
            out += '{';
            bool first = true;
            // Members are neither sorted nor checked for duplicates: a key added twice is written
            // twice.
            for (const auto& [key, member] : value.members()) {
                if (!first) out += ',';
                first = false;
                appendString(out, key);
                out += ':';
                append(out, member);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

JsonValue JsonValue::strings(const QStringList& items) {
    JsonValue value;
    value.kind_ = Kind::Array;
    // Each item becomes a String value. An empty list still has kind Array, so it is written as []
    // and not as null.
    for (const QString& item : items) value.items_.emplace_back(item);
    return value;
}

JsonValue JsonValue::object(JsonMembers members) {
    JsonValue value;
    value.kind_ = Kind::Object;
    value.members_ = std::move(members);
    return value;
}

QByteArray compactJson(const JsonValue& value) {
    QByteArray out;
    append(out, value);
    return out;
}

}  // namespace varnholt::ui
