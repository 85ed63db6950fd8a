#include "query.h"

#include "datalink.h"
#include "datasource.h"
#include "field.h"
#include "sqltext.h"

namespace knigi {

class Query::MasterLink : public DataLink {
public:
    explicit MasterLink(Query& query)
        : m_query(query)
    {
    }

protected:
    void activeChanged() override
    {
        if (active())
            reopen();
    }
    void dataSetChanged() override { reopen(); }
    void dataSetScrolled() override { reopen(); }
    void recordChanged(Field* field) override
    {
        // One field typed into the master does not change what is linked.
        if (!field)
            reopen();
    }
    void checkBrowseMode() override
    {
        if (m_query.active())
            m_query.checkBrowseMode();
    }
    bool holdsEditing() const override
    {
        return m_query.state() == DataSetState::Edit || m_query.state() == DataSetState::Insert;
    }

private:
    void reopen()
    {
        if (m_query.active())
            m_query.reopen();
    }

    Query& m_query;
};

Query::Query(QObject* parent)
    : Dataset(parent)
    , m_master(std::make_unique<MasterLink>(*this))
{
}

Query::~Query() = default;

void Query::textChanged()
{
    close();
    m_params.clear();
    for (const QString& name : Param::parse(sqlText()))
        m_params.emplace_back(name);
}

void Query::clearSql()
{
    m_sql.clear();
    textChanged();
}

void Query::addSql(const QString& line)
{
    m_sql.append(line);
    textChanged();
}

Param* Query::findParam(const QString& name)
{
    for (Param& p : m_params)
        if (p.name().compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

Param& Query::paramByName(const QString& name)
{
    Param* p = findParam(name);
    if (!p)
        databaseError(QStringLiteral("Parameter '%1' not found").arg(name));
    return *p;
}

DataSource* Query::dataSource() const
{
    return m_master->dataSource();
}

void Query::setDataSource(DataSource* master)
{
    if (master == m_master->dataSource())
        return;
    // Attaching runs the link's activeChanged, which reopens an open query
    // when the new master is open.
    m_master->setDataSource(master);
}

bool Query::canModify() const
{
    return m_liveResult && Dataset::canModify();
}

void Query::reopen()
{
    close();
    open();
}

bool Query::readsTable(const QString& table) const
{
    // Any other text may read any table.
    const SimpleSelect simple = parseSimpleSelect(sqlText());
    return !simple.simple || simple.table.compare(table, Qt::CaseInsensitive) == 0;
}

std::unique_ptr<Cursor> Query::openCursor()
{
    // Linked values are passed to this run only; the parameters themselves
    // stay unset, so the next open reads the master afresh.
    ParamValues values;
    for (const Param& p : m_params) {
        if (p.isBound()) {
            values.append({ p.name(), p.value() });
        } else if (Dataset* master = m_master->dataSet()) {
            // A closed master has no current record to take a value from, and
            // a table without persistent fields has no fields to look in
            // either: the parameter is empty, as for an empty master.
            values.append({ p.name(), master->active() ? master->fieldByName(p.name())->value() : QVariant() });
        } else {
            databaseError(QStringLiteral("No value for parameter '%1'").arg(p.name()));
        }
    }
    std::unique_ptr<Cursor> cursor = connection().openQuery(sqlText(), values, order());
    m_liveResult = m_requestLive;
    return cursor;
}

} // namespace knigi
