#include "tempdatabase.h"

#include "aliasregistry.h"
#include "schema.h"

#include <QDir>
#include <QtTest>

#include <sqlite3.h>

namespace {

sqlite3* openRaw(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr)
        != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(path));
    sqlite3_busy_timeout(db, 5000);
    return db;
}

} // namespace

QStringList TempDatabase::standardSchema()
{
    return knigi::schemaSql().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TempDatabase::TempDatabase(const QStringList& sql, const QString& alias)
    : m_alias(alias)
{
    QVERIFY2(m_dir.isValid(), "no temporary folder");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
    QDir(m_dir.path()).mkpath(QStringLiteral("data/knigi"));
    m_path = m_dir.filePath(QStringLiteral("data/knigi/%1.sqlite").arg(alias));
    sqlite3* db = openRaw(m_path);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    for (const QString& line : sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, line.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK)
            qFatal("fixture SQL failed: %s: %s", qPrintable(line), error);
    }
    sqlite3_close(db);
    knigi::AliasRegistry registry(registryPath());
    registry.set({alias, QStringLiteral("sqlite"), m_path, {}});
}

TempDatabase::~TempDatabase()
{
    m_session.reset();
}

QString TempDatabase::registryPath() const
{
    return knigi::AliasRegistry::defaultPath();
}

knigi::Session& TempDatabase::session()
{
    if (!m_session)
        m_session = std::make_unique<knigi::Session>(knigi::AliasRegistry(registryPath()));
    return *m_session;
}

void TempDatabase::exec(const QString& sql) const
{
    sqlite3* db = openRaw(m_path);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    const QString text = QString::fromUtf8(error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        QFAIL(qPrintable(QStringLiteral("SQL failed: %1: %2").arg(sql, text)));
}

QVariant TempDatabase::scalar(const QString& sql) const
{
    sqlite3* db = openRaw(m_path);
    sqlite3_stmt* stmt = nullptr;
    QVariant result;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW) {
        switch (sqlite3_column_type(stmt, 0)) {
        case SQLITE_INTEGER: result = qlonglong(sqlite3_column_int64(stmt, 0)); break;
        case SQLITE_FLOAT: result = sqlite3_column_double(stmt, 0); break;
        case SQLITE_TEXT: result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))); break;
        default: break;
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}
