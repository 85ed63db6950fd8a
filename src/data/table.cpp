#include "table.h"

namespace knigi {

Table::Table(QObject* parent)
    : Dataset(parent)
{
}

namespace {

// The table's name without the extension the form stores ("Otdel.db").
QString baseName(const QString& tableName)
{
    const qsizetype dot = tableName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? tableName.left(dot) : tableName;
}

} // namespace

std::unique_ptr<Cursor> Table::openCursor()
{
    if (order().empty())
        return connection().openTable(baseName(m_tableName));
    return connection().openOrdered(baseName(m_tableName), order());
}

bool Table::readsTable(const QString& table) const
{
    return baseName(m_tableName).compare(table, Qt::CaseInsensitive) == 0;
}

} // namespace knigi
