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

// What went wrong in the engine, the same for every driver, so callers can
// tell a conflict from a lost server without knowing whose codes they see.
enum class ErrorKind {
    Other,
    Conflict, // the record changed since it was read
    Deleted, // the record is gone
    Locked, // another user or program holds the record or the database
    Constraint, // a key, check or foreign-key rule refused the write
    IO, // the storage failed: disk, file system, a damaged file
    ConnectionLost, // the server or the network went away
};

// An error reported by the database engine, with the engine's own text. The
// code is the driver's own (an SQLite result code, an SQLSTATE) as text.
class EDBEngineError : public EDatabaseError {
public:
    explicit EDBEngineError(QString message, ErrorKind kind = ErrorKind::Other, QString code = {});
    const char* className() const noexcept override { return "EDBEngineError"; }
    ErrorKind kind() const noexcept { return m_kind; }
    const QString& engineCode() const noexcept { return m_code; }

private:
    ErrorKind m_kind = ErrorKind::Other;
    QString m_code;
};

// The errors of a write whose record is no longer the one that was read: the
// same words on every driver.
[[noreturn]] void throwRecordChanged();
[[noreturn]] void throwRecordDeleted();

// A text that does not convert to the wanted type.
class EConvertError : public Exception {
public:
    using Exception::Exception;
    const char* className() const noexcept override { return "EConvertError"; }
};

} // namespace knigi
