// The UI's error kinds. Every error the UI raises is one of these, and each has one text form,
// the one users and log lines see:
//   StateError       "Bad state: <message>"
//   FormatError      "FormatException: <message>"
//   FileSystemError  "FileSystemException: <message>, path = '<path>'" and, when an OS error
//                    is known, " (OS Error: <text>, errno = <n>)"
//   ArgumentError    "Invalid argument (<name>): <message>: <value>" (": <value>" only when a
//                    value is given)
//   TypeError        "TypeError: <message>"
//   ZedizException   "ZedizException(<code>): <message>" — a failing engine call, carrying the
//                    engine's last error unchanged
//   RecoveryApiException  "<message>" — what the screens' facade over the task service raises
// what() gives the text form as UTF-8. The types are plain values, safe to copy across threads.
#pragma once

#include <QString>

#include <exception>
#include <optional>

namespace varnholt::ui {

class UiError : public std::exception {
  public:
    explicit UiError(QString message);
    const QString& message() const { return message_; }
    virtual QString textForm() const = 0;
    const char* what() const noexcept override;

  protected:
    // Called by each constructor of a concrete kind, once the text form can be built.
    void fixText();

  private:
    QString message_;
    QByteArray what_;
};

class StateError : public UiError {
  public:
    explicit StateError(QString message) : UiError(std::move(message)) { fixText(); }
    QString textForm() const override;
};

class FormatError : public UiError {
  public:
    explicit FormatError(QString message) : UiError(std::move(message)) { fixText(); }
    QString textForm() const override;
};

// A failed file or folder operation. The removal retries of task folders look for this kind:
// anything else is not worth retrying.
class FileSystemError : public UiError {
  public:
    // osError: the errno value, 0 when none is known.
    FileSystemError(QString message, QString path, int osError = 0);
    const QString& path() const { return path_; }
    int osError() const { return osError_; }
    QString textForm() const override;

  private:
    QString path_;
    int osError_;
};

class ArgumentError : public UiError {
  public:
    ArgumentError(QString name, QString message, std::optional<QString> value = std::nullopt);
    const QString& name() const { return name_; }
    const std::optional<QString>& value() const { return value_; }
    QString textForm() const override;

  private:
    QString name_;
    std::optional<QString> value_;
};

// A value of the wrong kind where a document gives a typed field.
class TypeError : public UiError {
  public:
    explicit TypeError(QString message) : UiError(std::move(message)) { fixText(); }
    QString textForm() const override;
};

class ZedizException : public UiError {
  public:
    ZedizException(qint32 code, QString message);
    qint32 code() const { return code_; }
    QString textForm() const override;

  private:
    qint32 code_;
};

// The screens' facade over the task service wraps failures into this kind; its text form is
// its message alone.
class RecoveryApiException : public UiError {
  public:
    explicit RecoveryApiException(QString message) : UiError(std::move(message)) { fixText(); }
    QString textForm() const override;
};

// The text form of any error that reaches a caller: a UiError's own form, else what() as
// UTF-8 (decoded leniently: this text is only shown, never parsed).
QString textFormOf(const std::exception& error);

}  // namespace varnholt::ui
