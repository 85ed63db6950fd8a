#include "sqlitestatement.h"

#include "exception.h"
#include "sqliteconnection.h"
#include "sqlitetypes.h"
#include "undecodedtext.h"

#include <sqlite3.h>

#include <QStringList>

#include <cstring>

namespace knigi {

ErrorKind sqliteErrorKind(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ErrorKind::Locked;
    case SQLITE_CONSTRAINT:
        return ErrorKind::Constraint;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
        return ErrorKind::IO;
    default:
        return ErrorKind::Other;
    }
}

namespace {

// What the disk failed at, by SQLite's extended code.
const char* failedStep(int rc)
{
    switch (rc) {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
        return "reading failed";
    case SQLITE_IOERR_WRITE:
        return "writing failed";
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
        return "flushing to the disk failed";
    case SQLITE_IOERR_TRUNCATE:
        return "truncating failed";
    case SQLITE_IOERR_FSTAT:
        return "reading its size failed";
    case SQLITE_IOERR_LOCK:
    case SQLITE_IOERR_RDLOCK:
    case SQLITE_IOERR_UNLOCK:
    case SQLITE_IOERR_CHECKRESERVEDLOCK:
        return "locking failed";
    case SQLITE_IOERR_DELETE:
        return "deleting its journal failed";
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
    case SQLITE_IOERR_SHMLOCK:
        return "its shared-memory file failed";
    default:
        return nullptr;
    }
}

} // namespace

QString sqliteIoCause(sqlite3* db, int rc)
{
    // SQLite keeps the system's error for a failed statement or open, not for
    // a failed commit, and never clears it: it is read only for the codes it
    // is set for (a full disk or a damaged file would show an earlier
    // error's), and the failed step, which a failed commit gives too, is
    // named from the code itself.
    const int primary = rc & 0xFF;
    const int error = db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) ? sqlite3_system_errno(db) : 0;
    QStringList parts;
    if (const char* step = failedStep(rc))
        parts << QString::fromLatin1(step);
    if (error != 0)
        parts << QString::fromLocal8Bit(std::strerror(error));
    return parts.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(parts.join(QLatin1String(": ")));
}

void throwSqliteError(sqlite3* db, int rc, const QString& context)
{
    QString text = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    const ErrorKind kind = sqliteErrorKind(rc);
    if (kind == ErrorKind::IO && db) {
        // SQLite's words for a failed disk say neither which file nor why.
        text += sqliteIoCause(db, rc);
        if (context.isEmpty()) {
            const QString where = SqliteConnection::describeHandle(db);
            const bool damaged = (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
            text = (damaged ? QStringLiteral("Database file %1 is damaged: %2")
                            : QStringLiteral("Cannot read or write database file %1: %2"))
                       .arg(where, text);
        }
    }
    if ((rc & 0xFF) == SQLITE_FULL && db && context.isEmpty() && !text.contains(QLatin1String("full")))
        text += QStringLiteral(": the disk is full");
    if (!context.isEmpty())
        text = context + QStringLiteral(": ") + text;
    throw EDBEngineError(text, kind, QString::number(rc));
}

SqliteStatement::SqliteStatement(SqliteConnection& connection, const QString& sql)
    : m_connection(connection)
    , m_db(connection.handle())
{
    const int rc = connection.prepare(sql.toUtf8(), &m_stmt);
    if (rc != SQLITE_OK)
        throwSqliteError(m_db, rc);
    if (!m_stmt)
        throw EDBEngineError(QStringLiteral("The SQL text holds no statement"));
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_stmt);
}

void SqliteStatement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int SqliteStatement::parameterCount() const
{
    return sqlite3_bind_parameter_count(m_stmt);
}

QString SqliteStatement::parameterName(int index) const
{
    const char* name = sqlite3_bind_parameter_name(m_stmt, index);
    if (!name || name[0] == '?')
        return {};
    return QString::fromUtf8(name + 1);
}

void SqliteStatement::bindByName(const ParamValues& params)
{
    for (int i = 1; i <= parameterCount(); ++i) {
        const QString name = parameterName(i);
        for (const ParamValue& p : params)
            if (p.name.compare(name, Qt::CaseInsensitive) == 0) {
                bind(i, p.value);
                break;
            }
    }
}

void SqliteStatement::bind(int index, const QVariant& value)
{
    int rc = SQLITE_OK;
    if (value.isNull()) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else if (value.metaType() == QMetaType::fromType<UndecodedText>()) {
        // As it was read, so that it matches what is stored.
        const QByteArray& bytes = static_cast<const UndecodedText*>(value.constData())->bytes;
        rc = sqlite3_bind_text64(
            m_stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Bool:
            rc = sqlite3_bind_int64(m_stmt, index, value.toLongLong());
            break;
        case QMetaType::ULongLong:
            rc = sqlite3_bind_int64(m_stmt, index, qint64(value.toULongLong()));
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sqlite3_bind_double(m_stmt, index, value.toDouble());
            break;
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            rc = sqlite3_bind_blob64(m_stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const QByteArray text = value.toString().toUtf8();
            rc = sqlite3_bind_text64(
                m_stmt, index, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        }
    }
    if (rc != SQLITE_OK)
        throwSqliteError(m_db, rc);
}

bool SqliteStatement::step(bool waitForLock)
{
    const int rc = m_connection.step(m_stmt, waitForLock);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throwSqliteError(m_db, rc);
}

int SqliteStatement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

QString SqliteStatement::columnName(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(m_stmt, column));
}

QString SqliteStatement::declaredType(int column) const
{
    return QString::fromUtf8(sqlite3_column_decltype(m_stmt, column));
}

qint64 SqliteStatement::int64(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

namespace {

// Calls make with what the value's QVariant is made from: nothing for NULL,
// a qlonglong, a double, a QString or a QByteArray.
template <typename Make> decltype(auto) withValue(sqlite3_stmt* statement, int column, Make&& make)
{
    // One look-up of the column's value serves both its type and its content;
    // the sqlite3_column_* calls would each look it up again. The value is
    // only read here, on the connection's own thread.
    sqlite3_value* v = sqlite3_column_value(statement, column);
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        return make(qlonglong(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
        return make(sqlite3_value_double(v));
    case SQLITE_TEXT: {
        // SQLite keeps a text's bytes as they were written, UTF-8 or not.
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        const int size = sqlite3_value_bytes(v);
        if (!QByteArrayView(text, size).isValidUtf8())
            return make(UndecodedText::variant(QByteArray(text, size)));
        return make(QString::fromUtf8(text, size));
    }
    case SQLITE_BLOB: {
        const char* bytes = static_cast<const char*>(sqlite3_value_blob(v));
        return make(QByteArray(bytes, sqlite3_value_bytes(v)));
    }
    default:
        return make();
    }
}

} // namespace

QVariant SqliteStatement::value(int column) const
{
    return withValue(m_stmt, column, [](auto&&... from) { return QVariant(std::forward<decltype(from)>(from)...); });
}

void SqliteStatement::appendValue(int column, RowBlock& rows) const
{
    // Made where it stays: no QVariant to move from and destroy.
    withValue(m_stmt, column, [&rows](auto&&... from) { rows.emplace(std::forward<decltype(from)>(from)...); });
}

const QVector<ColumnInfo>& SqliteStatement::columns(int first) const
{
    const int prepared = sqlite3_stmt_status(m_stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (first == m_columnsFirst && prepared == m_columnsPrepared)
        return m_columns;
    m_columns.clear();
    for (int c = first; c < columnCount(); ++c) {
        ColumnInfo column;
        column.name = columnName(c);
        column.type = fieldTypeFromDeclared(declaredType(c), &column.size);
        m_columns.append(column);
    }
    m_columnsFirst = first;
    m_columnsPrepared = prepared;
    return m_columns;
}

} // namespace knigi
