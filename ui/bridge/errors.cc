/*
 * Builds the text that users and logs see for each error kind. The base class holds the bare
 * message, each kind's textForm() adds its prefix or details, and fixText() stores the result as
 * UTF-8 so that what() has bytes to point at.
 */
#include "ui/bridge/errors.h"

#include <cstring>

namespace varnholt::ui {

UiError::UiError(QString message) : message_(std::move(message)) {}

// The pointer is into what_, so it is valid only while this error object lives.
const char* UiError::what() const noexcept { return what_.constData(); }

void UiError::fixText() { what_ = textForm().toUtf8(); }

QString StateError::textForm() const { return QStringLiteral("Bad state: ") + message(); }

QString FormatError::textForm() const { return QStringLiteral("FormatException: ") + message(); }

FileSystemError::FileSystemError(QString message, QString path, int osError)
    : UiError(std::move(message)), path_(std::move(path)), osError_(osError) {
    // Runs last because textForm() reads path_ and osError_; from the UiError constructor the
    // virtual call would not reach this class.
    fixText();
}

QString FileSystemError::textForm() const {
    // Both values go in with one arg() call, so a "%2" inside the message stays as it is.
    QString text = QStringLiteral("FileSystemException: %1, path = '%2'").arg(message(), path_);
    if (osError_ != 0) {
        text += QStringLiteral(" (OS Error: %1, errno = %2)")
                    .arg(QString::fromLocal8Bit(std::strerror(osError_)))
                    .arg(osError_);
    }
    return text;
}

ArgumentError::ArgumentError(QString name, QString message, std::optional<QString> value)
    : UiError(std::move(message)), name_(std::move(name)), value_(std::move(value)) {
    fixText();
}

QString ArgumentError::textForm() const {
    QString text = QStringLiteral("Invalid argument (%1): %2").arg(name_, message());
    if (value_) text += QStringLiteral(": ") + *value_;
    return text;
}

QString TypeError::textForm() const { return QStringLiteral("TypeError: ") + message(); }

ZedizException::ZedizException(qint32 code, QString message)
    : UiError(std::move(message)), code_(code) {
    fixText();
}

QString ZedizException::textForm() const {
    return QStringLiteral("ZedizException(%1): ").arg(code_) + message();
}

QString RecoveryApiException::textForm() const { return message(); }

QString textFormOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const UiError*>(&error)) return own->textForm();
    return QString::fromUtf8(error.what());
}

}  // namespace varnholt::ui
