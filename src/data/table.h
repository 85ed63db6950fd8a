#pragma once

#include "dataset.h"

namespace knigi {

// A whole table of the database, in the order of its primary key (or in the
// dataset's order()). The table
// name may carry a file extension ("Otdel.db"), which names the table
// "Otdel".
//
// Without persistent fields, every column becomes a field at open, in column
// order: an IntegerField for the integer kinds, a StringField for the
// character kinds (its size the declared length, else 20), and a plain Field
// of the column's kind for the rest (a memo keeps its whole text).
class Table : public Dataset {
    Q_OBJECT
public:
    explicit Table(QObject* parent = nullptr);

    const QString& tableName() const { return m_tableName; }
    void setTableName(const QString& name) { m_tableName = name; }

protected:
    bool readsTable(const QString& table) const override;
    std::unique_ptr<Cursor> openCursor() override;

private:
    QString m_tableName;
};

} // namespace knigi
