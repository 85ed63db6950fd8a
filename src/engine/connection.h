#pragma once

#include "changewatcher.h"
#include "cursor.h"

#include <QPair>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

namespace knigi {

// A named parameter value bound to a query run; the name without its ":".
struct ParamValue {
    QString name;
    QVariant value;
};
using ParamValues = QVector<ParamValue>;

// Asks the user for a login to a database: user comes in as known so far;
// on OK both are filled and the result is true, on Cancel false.
using LoginPrompt = std::function<bool(const QString& database, QString& user, QString& password)>;

// One open database of a driver. A connection is shared by every dataset of
// the same database name and lives as long as its session; every cursor it
// opened is destroyed before it. A connection is used only from the thread
// that made it.
class Connection {
public:
    virtual ~Connection() = default;

    // The alias the connection was opened for.
    virtual QString databaseName() const = 0;
    // The alias's driver: "sqlite" or "postgresql".
    virtual QString driverName() const = 0;
    // Finishes an open that the driver left under way (Drivers::begin):
    // throws what the open would have thrown. Nothing else is used before.
    virtual void awaitOpen() { }
    // True when the database could only be opened for reading.
    virtual bool isReadOnly() const = 0;
    // The channel on which the database's own triggers tell of commits
    // (DriverFeature::ChangeNotices); until one is set, a driver that hears
    // commits that way hears none, and changes() is null.
    virtual void setChangesChannel(const QString& channel) { (void)channel; }
    // What tells of other programs' commits to this database, made at the
    // first call and owned by the connection; null when the database has no
    // way to tell (a server without the program's triggers).
    virtual ChangeWatcher* changes() { return nullptr; }
    // Said before a list that will ask for changes() reads its rows: a
    // driver may begin now what changes() needs, while the rows are read.
    virtual void expectChanges() { }

    // The rows of a table in the order of its primary key. Throws
    // EDBEngineError when there is no such table.
    virtual std::unique_ptr<Cursor> openTable(const QString& table) = 0;
    // The rows of a table in the order of the columns, then of its key (in
    // the direction of the last column): paged by keys like openTable's when
    // the table has a single integer key. Throws EDBEngineError when there
    // is no such table or column.
    virtual std::unique_ptr<Cursor> openOrdered(const QString& table, const std::vector<OrderColumn>& order) = 0;
    // The rows of a query with its parameters bound by name, in the text's
    // own order; with an order, in the order of those columns of the result,
    // then of its key where it has one (the text stays as it is: a text
    // served by keys is paged in that order, any other is read whole in it).
    // Throws EDBEngineError for a column the result does not have.
    virtual std::unique_ptr<Cursor> openQuery(
        const QString& sql, const ParamValues& params, const std::vector<OrderColumn>& order)
        = 0;
    std::unique_ptr<Cursor> openQuery(const QString& sql, const ParamValues& params)
    {
        return openQuery(sql, params, {});
    }
    // Runs statements that return no rows (schema set-up, administration).
    virtual void execute(const QString& sql) = 0;
    // Runs one statement with ":name" parameters bound by name, and returns
    // the first column of its first row (null when it yields none).
    virtual QVariant execute(const QString& sql, const ParamValues& params) = 0;
};

} // namespace knigi
