#pragma once

#include <QString>

#include <exception>

namespace knigi {

// Base of every error the program raises on purpose. The message is what the
// user reads; className() is the name shown by the start-up error box.
// The constructor records the address of the code that raised the error, so a
// start-up failure can say where it happened.
class Exception : public std::exception {
public:
    explicit Exception(QString message);

    const QString& message() const noexcept { return m_message; }
    virtual const char* className() const noexcept { return "Exception"; }
    const char* what() const noexcept override { return m_utf8.constData(); }

    // Offset of the raising code inside its executable or library, which fits
    // the eight hexadecimal digits the start-up box shows.
    quintptr codeAddress() const noexcept { return m_address; }

private:
    QString m_message;
    QByteArray m_utf8;
    quintptr m_address = 0;
};

// An error of a dataset operation; its message reads "Component: text".
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EDatabaseError"; }
};

// An error reported by the database engine, with the engine's own text.
class EDBEngineError : public EDatabaseError {
public:
    explicit EDBEngineError(QString message, int engineCode = 0);
    const char* className() const noexcept override { return "EDBEngineError"; }
    int engineCode() const noexcept { return m_engineCode; }

private:
    int m_engineCode = 0;
};

// A text that does not convert to the wanted type.
class EConvertError : public Exception {
public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EConvertError"; }
};

} // namespace knigi
