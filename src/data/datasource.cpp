/*
 * Relays what a dataset reports to the attached links and then to Qt signals. The source and its
 * dataset point at each other, so setDataSet() and the destructor register and unregister through
 * the dataset to keep both sides in step. An exception from a link's hook ends dataEvent() at
 * once: later links and the signal do not get that event.
 */
#include "datasource.h"

#include "datalink.h"

namespace knigi {

DataSource::DataSource(QObject* parent)
    : QObject(parent)
{
}

DataSource::~DataSource()
{
    if (m_dataSet)
        m_dataSet->removeDataSource(this);
    // The links are not owned here and may outlive the source, so their back pointers are cleared;
    // their hooks do not run.
    for (DataLink* link : std::as_const(m_links))
        link->m_dataSource = nullptr;
}

void DataSource::setDataSet(Dataset* dataSet)
{
    if (dataSet == m_dataSet)
        return;
    if (m_dataSet)
        m_dataSet->removeDataSource(this);
    m_dataSet = dataSet;
    if (m_dataSet)
        m_dataSet->addDataSource(this);
    // Sent last, so the hooks already see the new dataset, or null after a detach.
    dataEvent(DataEvent::ActiveChanged, nullptr);
}

bool DataSource::edit()
{
    if (!m_dataSet)
        return false;
    if (m_autoEdit && m_dataSet->state() == DataSetState::Browse)
        m_dataSet->edit();
    // Insert counts too: the record may already be a new one, and editing an empty dataset
    // inserts.
    return m_dataSet->state() == DataSetState::Edit || m_dataSet->state() == DataSetState::Insert;
}

void DataSource::dataEvent(DataEvent event, Field* field)
{
    // A hook may attach or detach links, so the loop walks a copy. A link detached by an earlier
    // hook is skipped below before its pointer is used; one attached meanwhile waits for the next
    // event.
    const QList<DataLink*> links = m_links;
    for (DataLink* link : links) {
        if (!m_links.contains(link))
            continue;
        switch (event) {
        case DataEvent::ActiveChanged:
            link->activeChanged();
            break;
        case DataEvent::DataSetChanged:
            link->dataSetChanged();
            break;
        case DataEvent::DataSetScrolled:
            link->dataSetScrolled();
            break;
        case DataEvent::RecordChanged:
            link->recordChanged(field);
            break;
        case DataEvent::StateChanged:
            link->stateChanged();
            break;
        case DataEvent::UpdateData:
            link->updateData();
            break;
        case DataEvent::CheckBrowseMode:
            link->checkBrowseMode();
            break;
        case DataEvent::RowsRefreshing:
            link->rowsRefreshing();
            break;
        case DataEvent::RowsRefreshed:
            link->rowsRefreshed();
            break;
        case DataEvent::LengthChanged:
            link->lengthChanged();
            break;
        }
    }
    switch (event) {
    case DataEvent::ActiveChanged:
        emit activeChanged();
        break;
    case DataEvent::DataSetChanged:
        emit dataSetChanged();
        break;
    case DataEvent::DataSetScrolled:
        emit dataSetScrolled();
        break;
    case DataEvent::RecordChanged:
        emit recordChanged(field);
        break;
    case DataEvent::StateChanged:
        emit stateChanged();
        break;
    case DataEvent::RowsRefreshing:
        emit rowsRefreshing();
        break;
    case DataEvent::RowsRefreshed:
        emit rowsRefreshed();
        break;
    case DataEvent::LengthChanged:
        emit lengthChanged();
        break;
    // These two have no signal: only links take part in the steps before a post or a move.
    case DataEvent::UpdateData:
    case DataEvent::CheckBrowseMode:
        break;
    }
}

bool DataSource::linksAreEditing() const
{
    for (const DataLink* link : m_links)
        if (link->holdsEditing())
            return true;
    return false;
}

} // namespace knigi
