#include "datasetmodel.h"

#include "application.h"
#include "dataset.h"
#include "datasource.h"
#include "field.h"

#include <algorithm>

namespace knigi {

namespace {

bool editing(const Dataset* dataSet)
{
    return dataSet && (dataSet->state() == DataSetState::Edit || dataSet->state() == DataSetState::Insert);
}

} // namespace

DatasetModel::DatasetModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

// The link detaches itself in its own destructor, where only its empty base
// hooks are left to run: nothing is emitted while the model goes.
DatasetModel::~DatasetModel() = default;

void DatasetModel::setDataSource(DataSource* source)
{
    if (source == dataSource())
        return;
    disconnect(m_sourceGone);
    DataLink::setDataSource(source);
    if (source) {
        // A data source going away tells its links nothing; by the time
        // destroyed() arrives the link is already cut, so this shows nothing.
        m_sourceGone = connect(source, &QObject::destroyed, this, [this] { activeChanged(); });
    }
}

void DatasetModel::setColumnFields(const QStringList& names)
{
    rebind(names);
}

void DatasetModel::rebind(const QStringList& names)
{
    beginResetModel();
    m_names = names;
    bindFields();
    m_top = 0;
    computePlace(m_top, m_rows);
    m_indicatorRow = currentRow();
    endResetModel();
    emit fieldsChanged();
    emit currentRecordChanged();
    emit positionChanged();
}

void DatasetModel::setColumnTitles(const QStringList& titles)
{
    m_titles = titles;
    if (!m_names.isEmpty())
        emit headerDataChanged(Qt::Horizontal, 0, int(m_names.size()) - 1);
}

QString DatasetModel::columnTitle(int column) const
{
    if (column < 0 || column >= m_names.size())
        return QString();
    return column < m_titles.size() ? m_titles[column] : m_names[column];
}

Field* DatasetModel::field(int column) const
{
    if (column < 0 || column >= m_fields.size())
        return nullptr;
    return m_fields[column].data();
}

int DatasetModel::currentRow() const
{
    const Dataset* ds = dataSet();
    const int row = ds && ds->active() && ds->recNo() >= 0 ? ds->recNo() - m_top : -1;
    return row >= 0 && row < m_rows ? row : -1;
}

int DatasetModel::length() const
{
    const Dataset* ds = dataSet();
    return ds && ds->active() ? ds->fetchedRecordCount() : 0;
}

bool DatasetModel::isCounted() const
{
    const Dataset* ds = dataSet();
    return !ds || ds->isCounted();
}

void DatasetModel::setCapacity(int rows)
{
    rows = std::max(rows, 1);
    if (rows == m_capacity)
        return;
    m_capacity = rows;
    placeRows();
}

void DatasetModel::computePlace(int& top, int& rows)
{
    Dataset* ds = dataSet();
    if (!ds || !ds->active()) {
        top = 0;
        rows = 0;
        return;
    }
    const int current = ds->recNo();
    if (current >= 0) {
        if (m_anchorRow >= 0)
            top = current - std::min(m_anchorRow, m_capacity - 1);
        else if (current < top)
            top = current;
        else if (qint64(current) >= qint64(top) + m_capacity)
            top = current - m_capacity + 1;
    }
    // A screen needs its rows known: near the end of what is known, the
    // dataset reads on (a window at most).
    qint64 end = qint64(top) + m_capacity;
    if (!ds->isCounted() && end > ds->fetchedRecordCount() && m_capacity < kUnbounded) {
        try {
            ds->reach(int(end - 1));
        } catch (...) {
            // The rows known are shown; the error shows at the next operation.
        }
    }
    const int length = ds->fetchedRecordCount();
    top = std::clamp(top, 0, std::max(0, length - m_capacity));
    if (current >= 0 && current < top)
        top = current;
    rows = int(std::clamp<qint64>(qint64(length) - top, 0, m_capacity));
}

void DatasetModel::placeRows()
{
    int top = m_top;
    int rows = m_rows;
    computePlace(top, rows);
    m_anchorRow = -1;
    const bool moved = top != m_top;
    m_top = top;
    if (rows > m_rows) {
        beginInsertRows(QModelIndex(), m_rows, rows - 1);
        m_rows = rows;
        endInsertRows();
    } else if (rows < m_rows) {
        beginRemoveRows(QModelIndex(), rows, m_rows - 1);
        m_rows = rows;
        endRemoveRows();
    }
    // The same rows show other records: one change for the cells. The
    // indicator column shows only where the current record is, so it changes
    // only when that row does.
    if (moved && m_rows > 0 && !m_names.isEmpty())
        emit dataChanged(index(0, 0), index(m_rows - 1, int(m_names.size()) - 1));
    updateIndicator();
    emit positionChanged();
}

bool DatasetModel::canEdit(const QModelIndex& index) const
{
    const Field* f = field(index.column());
    if (!f || !f->canModify())
        return false;
    return editing(dataSet()) || dataSource()->autoEdit();
}

void DatasetModel::writeCell(const QModelIndex& index, const QString& text)
{
    Field* f = field(index.column());
    Dataset* ds = dataSet();
    if (!f || !ds)
        return;
    if (!editing(ds) && !dataSource()->edit())
        return;
    f->setAsString(text);
}

// --- the model ---------------------------------------------------------------

bool DatasetModel::isCell(const QModelIndex& index) const
{
    return index.isValid() && index.model() == this && index.row() < m_rows && index.column() < m_names.size();
}

int DatasetModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int DatasetModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_names.size());
}

QVariant DatasetModel::data(const QModelIndex& index, int role) const
{
    if (!isCell(index))
        return QVariant();
    Field* f = field(index.column());
    Dataset* ds = dataSet();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        if (!f || !ds || !ds->active() || recordOf(index.row()) >= ds->fetchedRecordCount())
            return QString();
        // Painting must not fail: a get-text handler or a read that throws
        // leaves the cell empty, and the error shows at the next operation
        // that the user starts.
        try {
            Dataset::RecordScope scope(*ds, recordOf(index.row()));
            return role == Qt::EditRole ? f->editText() : f->displayLine(kShownChars);
        } catch (...) {
            return QString();
        }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment((f ? f->alignment() : Qt::AlignLeft) | Qt::AlignVCenter));
    default:
        return QVariant();
    }
}

QVariant DatasetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= m_names.size())
            return QVariant();
        if (role == Qt::DisplayRole)
            return columnTitle(section);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        return QVariant();
    }
    if (section < 0 || section >= m_rows)
        return QVariant();
    Indicator indicator = NoIndicator;
    if (section == currentRow()) {
        switch (dataSet()->state()) {
        case DataSetState::Edit:
            indicator = EditIndicator;
            break;
        case DataSetState::Insert:
            indicator = InsertIndicator;
            break;
        default:
            indicator = BrowseIndicator;
            break;
        }
    }
    if (role == IndicatorRole)
        return int(indicator);
    if (role == Qt::DisplayRole) {
        switch (indicator) {
        case BrowseIndicator:
            return QStringLiteral("\u25B6");
        case EditIndicator:
            return QStringLiteral("I");
        case InsertIndicator:
            return QStringLiteral("*");
        case NoIndicator:
            return QString();
        }
    }
    return QVariant();
}

Qt::ItemFlags DatasetModel::flags(const QModelIndex& index) const
{
    if (!isCell(index))
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (canEdit(index))
        result |= Qt::ItemIsEditable;
    return result;
}

bool DatasetModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole || !isCell(index) || !canEdit(index))
        return false;
    bool written = false;
    const bool ok = guarded([&] {
        Dataset* ds = dataSet();
        const int record = recordOf(index.row());
        if (record != ds->recNo())
            ds->moveTo(record);
        // A move that dropped a new record shifts the rows: the cell asked
        // for is no longer there.
        if (ds->recNo() != record)
            return;
        writeCell(index, value.toString());
        written = true;
    });
    return ok && written;
}

// --- the dataset's notifications ---------------------------------------------

void DatasetModel::bindFields()
{
    m_fields.clear();
    const Dataset* ds = dataSet();
    const bool open = ds && ds->active();
    for (const QString& name : std::as_const(m_names))
        m_fields.append(open ? ds->findField(name) : nullptr);
}

void DatasetModel::resetRows()
{
    beginResetModel();
    computePlace(m_top, m_rows);
    m_anchorRow = -1;
    m_indicatorRow = currentRow();
    endResetModel();
    emit currentRecordChanged();
    emit positionChanged();
}

void DatasetModel::updateIndicator(bool markChanged)
{
    const int row = currentRow();
    m_currentRow = row;
    const int old = std::exchange(m_indicatorRow, row);
    // The mark depends on the row and the dataset's state only: a move that
    // keeps the row (a page) leaves it as it is.
    if (row == old && !markChanged)
        return;
    // Between a dataset's notifications the record may stand on a row that
    // the views are told of only by the next reset.
    if (old >= 0 && old < m_rows)
        emit headerDataChanged(Qt::Vertical, old, old);
    if (row >= 0 && row < m_rows && row != old)
        emit headerDataChanged(Qt::Vertical, row, row);
}

void DatasetModel::activeChanged()
{
    // The fields of the open dataset are looked up again by the same names.
    const QStringList names = m_names;
    rebind(names);
}

void DatasetModel::dataSetChanged()
{
    resetRows();
}

void DatasetModel::dataSetScrolled()
{
    placeRows();
    emit currentRecordChanged();
}

void DatasetModel::lengthChanged()
{
    // Rows placed from the end moved to their exact indexes: the current
    // record stays on its screen row.
    m_anchorRow = m_currentRow;
    placeRows();
    emit currentRecordChanged();
}

void DatasetModel::recordChanged(Field*)
{
    // A calculated column may depend on any field, so the whole row changes.
    const int row = currentRow();
    if (row >= 0 && row < m_rows && !m_names.isEmpty())
        emit dataChanged(index(row, 0), index(row, int(m_names.size()) - 1));
}

void DatasetModel::stateChanged()
{
    updateIndicator(true);
}

void DatasetModel::rowsRefreshing()
{
    // Only while the current record is on the screen: its top is then near
    // the current record, which the refresh finds without a long count.
    const Dataset* ds = dataSet();
    m_topKey = ds && currentRow() >= 0 ? ds->recordKey(m_top) : QVariant();
}

void DatasetModel::rowsRefreshed()
{
    // The rows change in place, without a reset, so a view keeps its place,
    // column and selection. Rows another program added or took away above
    // the ones shown do not move what the user looks at: the record at the
    // top stays there while the current record is on the screen.
    Dataset* ds = dataSet();
    if (ds && !m_topKey.isNull()) {
        int top = -1;
        try {
            top = ds->indexOfKey(m_topKey);
        } catch (...) {
        }
        if (top >= 0 && ds->recNo() >= top && qint64(ds->recNo()) < qint64(top) + m_capacity)
            m_top = top;
    }
    m_topKey = QVariant();
    const int top = m_top;
    placeRows();
    // The views repaint what they show of these.
    if (top == m_top && m_rows > 0 && !m_names.isEmpty())
        emit dataChanged(index(0, 0), index(m_rows - 1, int(m_names.size()) - 1));
    emit currentRecordChanged();
}

void DatasetModel::updateData()
{
    if (m_updateData)
        m_updateData();
}

} // namespace knigi
