/*
 * Keeps both ends of the tie between a link and its data source in step, then lets the link react
 * through activeChanged.
 */
#include "datalink.h"

#include "datasource.h"

namespace knigi {

DataLink::~DataLink()
{
    // The derived part is already gone here, so activeChanged runs as the empty base version.
    setDataSource(nullptr);
}

void DataLink::setDataSource(DataSource* source)
{
    if (source == m_dataSource)
        return;
    if (m_dataSource)
        m_dataSource->m_links.removeAll(this);
    m_dataSource = source;
    if (m_dataSource)
        m_dataSource->m_links.append(this);
    activeChanged();
}

Dataset* DataLink::dataSet() const
{
    return m_dataSource ? m_dataSource->dataSet() : nullptr;
}

bool DataLink::active() const
{
    Dataset* ds = dataSet();
    return ds && ds->active();
}

} // namespace knigi
