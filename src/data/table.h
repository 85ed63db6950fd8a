#pragma once

#include "dataset.h"

namespace knigi {

// A whole table of the database, in the order of its primary key. The table
// name may carry a file extension ("Otdel.db"), which names the table
// "Otdel".
class Table : public Dataset {
    Q_OBJECT
public:
    explicit Table(QObject* parent = nullptr);

    const QString& tableName() const { return m_tableName; }
    void setTableName(const QString& name) { m_tableName = name; }

protected:
    std::unique_ptr<Cursor> openCursor() override;

private:
    QString m_tableName;
};

} // namespace knigi
