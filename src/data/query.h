#pragma once

#include "dataset.h"
#include "param.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace knigi {

class DataSource;

// A dataset over the result of an SQL text.
//
// Every change of the text closes the query and derives a fresh parameter
// list from it. With a master data source, each open gives every parameter
// that was not set explicitly the value of the master's current field of the
// same name (ignoring case); a master without such a field fails the open
// with the master's "Field '<name>' not found"; a closed master, like an
// empty one, leaves such a parameter empty. Without a master an unset
// parameter fails with "No value for parameter '<name>'".
//
// While open and linked, the master's moves, edit and insert starts, posts,
// cancels, deletes and refreshes reopen the query; before the master leaves
// or posts its record, a pending record here is posted if modified and
// dropped if not.
//
// requestLive is read at open: only a live result of a single-table text can
// be changed.
class Query : public Dataset {
    Q_OBJECT
public:
    explicit Query(QObject* parent = nullptr);
    ~Query() override;

    const QStringList& sql() const { return m_sql; }
    QString sqlText() const { return m_sql.join(QLatin1Char('\n')); }
    void clearSql();
    void addSql(const QString& line);

    std::vector<Param>& params() { return m_params; }
    Param* findParam(const QString& name);
    // As findParam; throws "Parameter '<name>' not found" when there is none.
    Param& paramByName(const QString& name);

    bool requestLive() const { return m_requestLive; }
    void setRequestLive(bool live) { m_requestLive = live; }

    DataSource* dataSource() const;
    // Sets the master. A new master while both datasets are open reopens the
    // query at once; the same master again does nothing.
    void setDataSource(DataSource* master);

    bool canModify() const override;

protected:
    bool readsTable(const QString& table) const override;
    std::unique_ptr<Cursor> openCursor() override;

private:
    class MasterLink;
    void textChanged();
    void reopen();

    QStringList m_sql;
    std::vector<Param> m_params;
    bool m_requestLive = false;
    bool m_liveResult = false;
    std::unique_ptr<MasterLink> m_master;
};

} // namespace knigi
