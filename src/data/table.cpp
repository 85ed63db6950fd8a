#include "table.h"

namespace knigi {

Table::Table(QObject* parent)
    : Dataset(parent)
{
}

std::unique_ptr<Cursor> Table::openCursor()
{
    QString name = m_tableName;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    return connection().openTable(name);
}

} // namespace knigi
