#include "dataset.h"

#include "datasource.h"
#include "exception.h"
#include "field.h"
#include "integerfield.h"
#include "session.h"
#include "stepwait.h"
#include "stringfield.h"

#include <QTimer>

#include <algorithm>

namespace knigi {

namespace {

// The fields stay bound by column number, so a result run again must have
// the same columns.
bool sameColumns(const QVector<ColumnInfo>& now, const QVector<ColumnInfo>& before)
{
    bool same = now.size() == before.size();
    for (qsizetype c = 0; same && c < now.size(); ++c)
        same = now[c].name.compare(before[c].name, Qt::CaseInsensitive) == 0 && now[c].type == before[c].type;
    return same;
}

// What the background counting does in one turn of the event loop: a slice
// of a few milliseconds leaves the window free between slices.
constexpr int kSliceMs = 8;

} // namespace

Dataset::Dataset(QObject* parent)
    : QObject(parent)
{
}

Dataset::~Dataset()
{
    for (DataSource* source : std::as_const(m_sources))
        source->m_dataSet = nullptr;
    for (Field* field : std::as_const(m_persistent))
        field->m_dataSet = nullptr;
    qDeleteAll(m_dynamic);
}

void Dataset::databaseError(const QString& message) const
{
    throw EDatabaseError(objectName().isEmpty() ? message : objectName() + QStringLiteral(": ") + message);
}

void Dataset::checkActive() const
{
    if (!active())
        databaseError(QStringLiteral("Cannot perform this operation on a closed dataset"));
}

void Dataset::checkCanModify() const
{
    if (!canModify())
        databaseError(QStringLiteral("Cannot modify a read-only dataset"));
}

Connection& Dataset::connection()
{
    if (!m_session)
        databaseError(QStringLiteral("No session to open database %1").arg(m_databaseName));
    return m_session->database(m_databaseName);
}

bool Dataset::canModify() const
{
    return active() && m_cursor->canModify();
}

// --- fields -----------------------------------------------------------------

void Dataset::attachField(Field* field)
{
    if (!m_persistent.contains(field))
        m_persistent.append(field);
}

void Dataset::detachField(Field* field)
{
    m_persistent.removeAll(field);
    m_fields.removeAll(field);
}

Field* Dataset::findField(const QString& name) const
{
    for (Field* field : m_fields)
        if (field->fieldName().compare(name, Qt::CaseInsensitive) == 0)
            return field;
    if (!active())
        for (Field* field : m_persistent)
            if (field->fieldName().compare(name, Qt::CaseInsensitive) == 0)
                return field;
    return nullptr;
}

Field* Dataset::fieldByName(const QString& name) const
{
    Field* field = findField(name);
    if (!field)
        databaseError(QStringLiteral("Field '%1' not found").arg(name));
    return field;
}

void Dataset::bindFields(const QVector<ColumnInfo>& columns)
{
    auto columnOf = [&](const QString& name) {
        for (int c = 0; c < columns.size(); ++c)
            if (columns[c].name.compare(name, Qt::CaseInsensitive) == 0)
                return c;
        return -1;
    };

    if (m_persistent.isEmpty()) {
        // Without persistent fields every column becomes a field of the kind
        // its type implies.
        for (int c = 0; c < columns.size(); ++c) {
            Field* field = nullptr;
            if (isIntegerFamily(columns[c].type)) {
                field = new IntegerField();
            } else if (isStringFamily(columns[c].type)) {
                field = new StringField();
                if (columns[c].size > 0)
                    field->setSize(columns[c].size);
            } else {
                // Other kinds, a memo among them, keep their text whole: only
                // a character field has a size to cut to.
                field = new Field(columns[c].type);
            }
            field->setFieldName(columns[c].name);
            field->m_dataSet = this;
            field->m_fieldNo = c;
            m_dynamic.append(field);
            m_fields.append(field);
        }
        return;
    }

    for (Field* field : std::as_const(m_persistent)) {
        if (field->fieldKind() == FieldKind::Calculated)
            continue;
        const int c = columnOf(field->fieldName());
        if (c < 0) {
            unbindFields();
            databaseError(QStringLiteral("Field '%1' not found").arg(field->fieldName()));
        }
        const FieldType want = field->dataType();
        const bool fits = isIntegerFamily(want) ? isIntegerFamily(columns[c].type)
            : isStringFamily(want)              ? isStringFamily(columns[c].type)
                                                : want == columns[c].type;
        if (!fits) {
            unbindFields();
            databaseError(QStringLiteral("Type mismatch for field '%1', expecting: %2 actual: %3")
                              .arg(field->fieldName(), fieldTypeName(want), fieldTypeName(columns[c].type)));
        }
        field->m_fieldNo = c;
    }
    m_fields = m_persistent;
}

void Dataset::unbindFields()
{
    for (Field* field : std::as_const(m_persistent))
        field->m_fieldNo = -1;
    m_fields.clear();
}

const QVariant& Dataset::fieldValue(const Field* field) const
{
    // Grids and reports read field after field, row after row: this path
    // copies nothing and asks the cursor for the one value only.
    static const QVariant none;
    int index = m_scopeIndex >= 0 ? m_scopeIndex : m_index;
    if (index < 0 || field->m_fieldNo < 0 || !m_cursor)
        return none;
    if (index == m_index && (m_state == DataSetState::Edit || m_state == DataSetState::Insert))
        return m_buffer.at(field->m_fieldNo);
    if (m_state == DataSetState::Insert && index > m_index)
        --index;
    if (index != m_recordIndex || m_cursor->recordsVersion() != m_recordVersion) {
        m_record = m_cursor->record(index);
        // Read after record(): fetching the row's window may move others.
        m_recordVersion = m_cursor->recordsVersion();
        // A row past the length known so far may be there once it is known.
        m_recordIndex = m_record ? index : -1;
    }
    return m_record ? m_record[field->m_fieldNo] : none;
}

void Dataset::setCursor(std::unique_ptr<Cursor> cursor)
{
    // A new cursor may stand where the old one stood, with the same version.
    m_recordIndex = -1;
    m_record = nullptr;
    m_cursor = std::move(cursor);
    ++m_cursorGeneration;
    // Rows counted for a refresh are those of the cursor they were to replace.
    m_incoming.reset();
    ++m_incomingGeneration;
    // The count waits until what the new rows show has been painted: a
    // window's first paint comes before the first slice.
    constexpr int kCountAfterMs = 100;
    if (m_cursor && !m_cursor->isCounted())
        scheduleCount(kCountAfterMs);
}

void Dataset::scheduleCount(int delayMs)
{
    const quint64 generation = m_cursorGeneration;
    QTimer::singleShot(delayMs, this, [this, generation] { countSlice(generation); });
}

void Dataset::countSlice(quint64 generation)
{
    if (generation != m_cursorGeneration || !m_cursor)
        return;
    // Not inside another step's wait: once it is over.
    if (StepWait::isActive())
        return StepWait::afterWaits(this, [this, generation] { countSlice(generation); });
    const bool wasCounted = m_cursor->isCounted();
    bool done = false;
    bool failed = false;
    try {
        done = m_cursor->countStep(kSliceMs);
    } catch (const Exception&) {
        // The database is busy or gone for now; the count waits and tries again.
        failed = true;
    }
    if (applyShift() || m_cursor->isCounted() != wasCounted)
        notify(DataEvent::LengthChanged);
    if (failed)
        scheduleCount(2000);
    else if (!done)
        scheduleCount();
}

QVariant Dataset::currentKey() const
{
    return m_index >= 0 ? m_cursor->rowKey(m_index) : QVariant();
}

bool Dataset::applyShift()
{
    const Cursor::Shift shift = m_cursor->takeShift();
    if (shift.by == 0)
        return false;
    if (m_index >= shift.from)
        m_index += shift.by;
    m_recordIndex = -1;
    return true;
}

void Dataset::setFieldValue(Field* field, const QVariant& value)
{
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        databaseError(QStringLiteral("Dataset not in edit or insert mode"));
    if (field->fieldKind() != FieldKind::Data || field->m_fieldNo < 0)
        databaseError(QStringLiteral("Field '%1' cannot be modified").arg(field->fieldName()));
    m_buffer[field->m_fieldNo] = value;
    m_modified = true;
    notify(DataEvent::RecordChanged, field);
}

Dataset::RecordScope::RecordScope(Dataset& dataSet, int index)
    : m_dataSet(dataSet)
    , m_saved(dataSet.m_scopeIndex)
{
    m_dataSet.m_scopeIndex = index;
}

Dataset::RecordScope::~RecordScope()
{
    m_dataSet.m_scopeIndex = m_saved;
}

// --- open and close -----------------------------------------------------------

void Dataset::open()
{
    if (active())
        return;
    // What tells of others' commits gets ready while the rows are read.
    if (m_liveRefresh && !m_watching)
        connection().expectChanges();
    std::unique_ptr<Cursor> cursor = openCursor();
    bindFields(cursor->columns());
    setCursor(std::move(cursor));
    m_state = DataSetState::Browse;
    m_index = m_cursor->isEmpty() ? -1 : 0;
    m_modified = false;
    m_refreshPending = false;
    if (m_liveRefresh && !m_watching)
        if (ChangeWatcher* watcher = connection().changes())
            m_watching = QObject::connect(watcher, &ChangeWatcher::changed, this, &Dataset::othersChanged);
    notify(DataEvent::ActiveChanged);
}

void Dataset::close()
{
    if (!active())
        return;
    QObject::disconnect(m_watching);
    m_watching = {};
    m_refreshPending = false;
    m_state = DataSetState::Inactive;
    setCursor(nullptr);
    m_index = -1;
    m_buffer.clear();
    m_original.clear();
    m_modified = false;
    unbindFields();
    // Links let go of the fields before the fields made at open are deleted.
    const QList<Field*> dynamic = std::exchange(m_dynamic, {});
    notify(DataEvent::ActiveChanged);
    qDeleteAll(dynamic);
}

// --- position -------------------------------------------------------------------

bool Dataset::isEmpty() const
{
    return !active() || (m_cursor->isEmpty() && m_state != DataSetState::Insert);
}

int Dataset::fetchedRecordCount() const
{
    if (!active())
        return 0;
    return m_cursor->fetchedCount() + (m_state == DataSetState::Insert ? 1 : 0);
}

bool Dataset::isCounted() const
{
    return !active() || m_cursor->isCounted();
}

int Dataset::recordCount()
{
    if (!active())
        return 0;
    const int count = m_cursor->rowCount();
    if (applyShift())
        notify(DataEvent::LengthChanged);
    return count + (m_state == DataSetState::Insert ? 1 : 0);
}

int Dataset::reach(int index)
{
    if (!active())
        return -1;
    if (m_state == DataSetState::Insert) {
        if (index <= m_index)
            return std::max(index, 0);
        return m_cursor->reach(index - 1) + 1;
    }
    return m_cursor->reach(index);
}

bool Dataset::bof() const
{
    return isEmpty() || m_index <= 0;
}

bool Dataset::eof()
{
    if (isEmpty())
        return true;
    // The cursor's index of the row after the current record.
    const int next = m_state == DataSetState::Insert ? m_index : m_index + 1;
    return m_cursor->isEmpty() || m_cursor->reach(next) != next;
}

void Dataset::moveTo(int index)
{
    checkActive();
    const int insertedAt = m_state == DataSetState::Insert ? m_index : -1;
    checkBrowseMode();
    // A dropped new record no longer pushes the rows behind it down.
    if (m_droppedInsert && insertedAt >= 0 && index > insertedAt)
        --index;
    if (isEmpty())
        return;
    index = std::max(m_cursor->reach(std::max(index, 0)), 0);
    if (index == m_index)
        return;
    m_index = index;
    notify(DataEvent::DataSetScrolled);
}

void Dataset::moveBy(int distance)
{
    checkActive();
    // The target is counted in rows as shown now; moveTo knows how to find it
    // when leaving the current record drops a new one in front of it.
    moveTo(std::max(0, m_index + distance));
}

void Dataset::first()
{
    moveTo(0);
}

void Dataset::prior()
{
    moveBy(-1);
}

void Dataset::next()
{
    moveBy(1);
}

void Dataset::last()
{
    checkActive();
    checkBrowseMode();
    if (!isEmpty())
        moveTo(m_cursor->last());
}

// --- editing ----------------------------------------------------------------------

void Dataset::checkBrowseMode()
{
    m_droppedInsert = false;
    if (!active())
        return;
    notify(DataEvent::CheckBrowseMode);
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return;
    notify(DataEvent::UpdateData);
    if (m_modified) {
        post();
    } else {
        m_droppedInsert = m_state == DataSetState::Insert;
        cancel();
    }
}

void Dataset::edit()
{
    checkActive();
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        return;
    if (isEmpty())
        return insert();
    checkCanModify();
    // Read the record afresh, under its write lock where the engine has one:
    // what the user changes is what is stored now, nobody else can edit it
    // meanwhile, and the post can tell whether someone changed it anyway.
    const Row fresh = m_cursor->lockRow(m_index);
    m_original = fresh;
    m_buffer = fresh;
    m_state = DataSetState::Edit;
    m_modified = false;
    notify(DataEvent::StateChanged);
    notify(DataEvent::RecordChanged);
}

void Dataset::startInsert(int index)
{
    m_index = index;
    m_buffer = Row(m_cursor->columns().size());
    m_original.clear();
    m_state = DataSetState::Insert;
    m_modified = false;
    notify(DataEvent::StateChanged);
    notify(DataEvent::DataSetChanged);
}

void Dataset::insert()
{
    checkActive();
    checkCanModify();
    checkBrowseMode();
    startInsert(isEmpty() ? 0 : m_index);
}

void Dataset::append()
{
    checkActive();
    checkCanModify();
    checkBrowseMode();
    startInsert(m_cursor->last() + 1);
}

void Dataset::post()
{
    checkActive();
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return;
    notify(DataEvent::UpdateData);
    notify(DataEvent::CheckBrowseMode);
    if (m_state == DataSetState::Insert) {
        // A new record nobody typed into is dropped, never written.
        if (!m_modified)
            return cancel();
        m_index = m_cursor->insert(m_index, m_buffer);
        dropIncoming();
    } else if (m_modified) {
        m_cursor->update(m_index, m_original, m_buffer);
        dropIncoming();
    } else {
        m_cursor->unlockRow();
    }
    m_state = DataSetState::Browse;
    m_buffer.clear();
    m_original.clear();
    m_modified = false;
    notify(DataEvent::StateChanged);
    notify(DataEvent::DataSetChanged);
    if (m_refreshPending)
        QTimer::singleShot(0, this, &Dataset::runPendingRefresh);
}

void Dataset::dropRecord()
{
    if (m_state == DataSetState::Edit)
        m_cursor->unlockRow();
    if (m_state == DataSetState::Insert && m_index >= m_cursor->fetchedCount())
        m_index = m_cursor->fetchedCount() - 1;
    m_state = DataSetState::Browse;
    m_buffer.clear();
    m_original.clear();
    m_modified = false;
}

void Dataset::cancel()
{
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return;
    dropRecord();
    notify(DataEvent::StateChanged);
    notify(DataEvent::DataSetChanged);
    if (m_refreshPending)
        QTimer::singleShot(0, this, &Dataset::runPendingRefresh);
}

void Dataset::remove()
{
    checkActive();
    if (m_state == DataSetState::Insert)
        return cancel();
    checkCanModify();
    if (isEmpty())
        databaseError(QStringLiteral("Cannot perform this operation on an empty dataset"));
    notify(DataEvent::CheckBrowseMode);
    const Row original = m_state == DataSetState::Edit ? m_original : m_cursor->row(m_index);
    m_cursor->remove(m_index, original);
    dropIncoming();
    const bool wasEditing = m_state == DataSetState::Edit;
    dropRecord();
    if (m_index >= m_cursor->fetchedCount())
        m_index = m_cursor->fetchedCount() - 1;
    if (wasEditing)
        notify(DataEvent::StateChanged);
    notify(DataEvent::DataSetChanged);
}

void Dataset::refresh()
{
    checkActive();
    checkBrowseMode();
    const QVariant key = currentKey();
    std::unique_ptr<Cursor> cursor = openCursor();
    if (!sameColumns(cursor->columns(), m_cursor->columns()))
        databaseError(QStringLiteral("The table's columns changed; close and open it again"));
    setCursor(std::move(cursor));

    // Stay on the same record when it is still there, whatever others
    // inserted or deleted in front of it; else on the same place.
    const int found = key.isNull() ? -1 : m_cursor->indexOfKey(key);
    if (m_cursor->isEmpty())
        m_index = -1;
    else if (found >= 0)
        m_index = found;
    else
        m_index = m_cursor->reach(m_index);
    notify(DataEvent::DataSetChanged);
}

// --- other programs' commits -----------------------------------------------------

QVariant Dataset::recordKey(int index) const
{
    if (!active() || index < 0)
        return {};
    if (m_state == DataSetState::Insert) {
        if (index == m_index)
            return {};
        if (index > m_index)
            --index;
    }
    return index < m_cursor->fetchedCount() ? m_cursor->rowKey(index) : QVariant();
}

int Dataset::indexOfKey(const QVariant& key)
{
    if (!active() || key.isNull())
        return -1;
    int index = m_cursor->indexOfKey(key);
    if (index >= 0 && m_state == DataSetState::Insert && index >= m_index)
        ++index;
    return index;
}

void Dataset::othersChanged(const QString& table)
{
    if (table.isEmpty() || readsTable(table))
        refreshFromOthers();
}

bool Dataset::linksAreEditing() const
{
    for (const DataSource* source : m_sources)
        if (source->linksAreEditing())
            return true;
    return false;
}

void Dataset::runPendingRefresh()
{
    if (StepWait::isActive())
        return StepWait::afterWaits(this, [this] { runPendingRefresh(); });
    if (m_refreshPending)
        refreshFromOthers();
}

void Dataset::refreshFromOthers()
{
    if (!active())
        return;
    if (m_incoming) {
        // Being counted: this commit shows after those rows are shown.
        m_refreshPending = true;
        return;
    }
    if (m_state != DataSetState::Browse || linksAreEditing()) {
        // Never under the user's typing: once the record is posted or
        // dropped the refresh runs (a detail's edit ends without a word to
        // this dataset, so look again a little later).
        if (!m_refreshPending)
            QTimer::singleShot(250, this, &Dataset::runPendingRefresh);
        m_refreshPending = true;
        return;
    }
    m_refreshPending = false;
    std::unique_ptr<Cursor> cursor;
    try {
        cursor = openCursor();
    } catch (const Exception&) {
        return; // shown as it was; the next commit tries again
    }
    if (!sameColumns(cursor->columns(), m_cursor->columns()))
        return; // the user's own Refresh data says what is wrong
    const QVariant key = currentKey();
    if (!cursor->findsKeyNearby(key)) {
        m_incoming = std::move(cursor);
        const quint64 generation = ++m_incomingGeneration;
        QTimer::singleShot(0, this, [this, generation] { countIncoming(generation); });
        return;
    }
    showRefreshed(std::move(cursor));
}

void Dataset::countIncoming(quint64 generation)
{
    if (generation != m_incomingGeneration || !m_incoming)
        return;
    if (StepWait::isActive())
        return StepWait::afterWaits(this, [this, generation] { countIncoming(generation); });
    const QVariant key = currentKey();
    bool done = false;
    try {
        done = m_incoming->countStep(kSliceMs) || m_incoming->findsKeyNearby(key);
    } catch (const Exception&) {
        // The database is busy or gone for now: the old rows stay shown, and
        // the refresh tries again a little later.
        m_incoming.reset();
        m_refreshPending = true;
        QTimer::singleShot(2000, this, &Dataset::runPendingRefresh);
        return;
    }
    if (!done) {
        QTimer::singleShot(0, this, [this, generation] { countIncoming(generation); });
        return;
    }
    std::unique_ptr<Cursor> cursor = std::move(m_incoming);
    cursor->takeShift(); // nothing holds an index into it yet
    if (m_state != DataSetState::Browse || linksAreEditing()) {
        // The user began to type meanwhile: read again once that is over.
        refreshFromOthers();
        return;
    }
    showRefreshed(std::move(cursor));
    if (m_refreshPending)
        QTimer::singleShot(0, this, &Dataset::runPendingRefresh);
}

void Dataset::dropIncoming()
{
    if (!m_incoming)
        return;
    m_incoming.reset();
    m_refreshPending = true;
    QTimer::singleShot(0, this, &Dataset::runPendingRefresh);
}

void Dataset::showRefreshed(std::unique_ptr<Cursor> cursor)
{
    const QVariant key = currentKey();
    notify(DataEvent::RowsRefreshing);
    const int oldIndex = m_index;
    setCursor(std::move(cursor));
    int found = -1;
    try {
        found = key.isNull() ? -1 : m_cursor->indexOfKey(key);
    } catch (const Exception&) {
    }
    if (m_cursor->isEmpty())
        m_index = -1;
    else if (found >= 0)
        m_index = found;
    else {
        try {
            m_index = m_cursor->reach(oldIndex);
        } catch (const Exception&) {
            m_index = std::clamp(oldIndex, 0, m_cursor->fetchedCount() - 1);
        }
    }
    const QVariant nowKey = currentKey();
    notify(DataEvent::RowsRefreshed);
    // Another record is current now (the old one was deleted): the links
    // follow as they follow a move.
    if (nowKey != key || (m_index < 0) != (oldIndex < 0))
        notify(DataEvent::DataSetScrolled);
}

// --- notification -------------------------------------------------------------------

void Dataset::addDataSource(DataSource* source)
{
    if (!m_sources.contains(source))
        m_sources.append(source);
}

void Dataset::removeDataSource(DataSource* source)
{
    m_sources.removeAll(source);
}

void Dataset::notify(DataEvent event, Field* field)
{
    const QList<DataSource*> sources = m_sources;
    for (DataSource* source : sources)
        if (m_sources.contains(source))
            source->dataEvent(event, field);
}

} // namespace knigi
