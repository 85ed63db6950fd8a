/*
 * Presents a cursor's rows as a dataset with one current record that can be moved, edited,
 * inserted, deleted and found again after a re-read. Field values come from a row lent by a find,
 * from the edit buffer, or from the cursor. A move first leaves the current record, which writes
 * it if it was modified and drops the edit otherwise. While a new record is being inserted it
 * exists only in the buffer, so shown indexes behind it are one higher than the cursor's, and
 * several methods convert between the two. Data sources hear of changes through notify.
 */
#include "dataset.h"

#include "backgroundrows.h"
#include "datasource.h"
#include "exception.h"
#include "field.h"
#include "integerfield.h"
#include "session.h"
#include "stringfield.h"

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

} // namespace

Dataset::Dataset(QObject* parent)
    : QObject(parent)
    , m_background(std::make_unique<BackgroundRows>(*this))
{
}

Dataset::~Dataset()
{
    // Sources and persistent fields are not owned, so only their pointers back are cleared; the
    // fields made at open are deleted.
    for (DataSource* source : std::as_const(m_sources))
        source->m_dataSet = nullptr;
    for (Field* field : std::as_const(m_persistent))
        field->m_dataSet = nullptr;
    qDeleteAll(m_dynamic);
}

// It always throws, and callers rely on that by going on without a return after it.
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

// The right is passed as a pointer to member, so one check serves all three; what is neither
// insert nor update is reported as a delete.
void Dataset::checkRight(bool WriteRights::*right) const
{
    checkCanModify();
    if (tableRights().*right)
        return;
    if (right == &WriteRights::insert)
        databaseError(QStringLiteral("Cannot insert into this dataset: this user may not insert records"));
    if (right == &WriteRights::update)
        databaseError(QStringLiteral("Cannot edit this dataset: this user may not change records"));
    databaseError(QStringLiteral("Cannot delete from this dataset: this user may not delete records"));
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

WriteRights Dataset::tableRights() const
{
    return active() ? m_cursor->rights() : WriteRights {};
}

// --- fields -----------------------------------------------------------------

void Dataset::attachField(Field* field)
{
    if (!m_persistent.contains(field))
        m_persistent.append(field);
}

void Dataset::detachField(Field* field)
{
    // After a bind m_fields is a copy of m_persistent, so the field has to leave both lists.
    m_persistent.removeAll(field);
    m_fields.removeAll(field);
}

Field* Dataset::findField(const QString& name) const
{
    for (Field* field : m_fields)
        if (field->fieldName().compare(name, Qt::CaseInsensitive) == 0)
            return field;
    // While closed m_fields is empty, so the persistent fields are searched directly.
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

// Gives the fields their column numbers, matching names without regard to case: with columns ID
// and NAME, a persistent field called name gets 1. On a mismatch the numbers are taken back before
// the throw, so a failed open leaves no field half bound.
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
        // A calculated field has no column to look for, but still joins m_fields below.
        if (field->fieldKind() == FieldKind::Calculated)
            continue;
        const int c = columnOf(field->fieldName());
        if (c < 0) {
            unbindFields();
            databaseError(QStringLiteral("Field '%1' not found").arg(field->fieldName()));
        }
        const FieldType want = field->dataType();
        // An integer field accepts the whole integer family and a string field the whole string
        // family; other types must match exactly.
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

// The result is a reference into the lent values, the buffer or the cursor's row, so it must not
// be kept across an edit, a move or the read of another row.
const QVariant& Dataset::fieldValue(const Field* field) const
{
    // Grids and reports read field after field, row after row: this path
    // copies nothing and asks the cursor for the one value only.
    static const QVariant none;
    // Set only while a find tests a row; it goes before everything else, so that calculated fields
    // see the tested row too.
    if (m_scopeValues)
        return field->m_fieldNo >= 0 ? m_scopeValues[field->m_fieldNo] : none;
    // A RecordScope turns reads to another row while m_index stays where it is.
    int index = m_scopeIndex >= 0 ? m_scopeIndex : m_index;
    if (index < 0 || field->m_fieldNo < 0 || !m_cursor)
        return none;
    if (index == m_index && (m_state == DataSetState::Edit || m_state == DataSetState::Insert))
        return m_buffer.at(field->m_fieldNo);
    // With a new record at 2, shown row 3 is the cursor's row 2.
    if (m_state == DataSetState::Insert && index > m_index)
        --index;
    // The row pointer is reused only for the same index and the same version of the cursor's
    // records; either one changing means the pointer may be stale.
    if (index != m_recordIndex || m_cursor->recordsVersion() != m_recordVersion) {
        m_record = m_cursor->record(index);
        // Read after record(): fetching the row's window may move others.
        m_recordVersion = m_cursor->recordsVersion();
        // A row past the length known so far may be there once it is known.
        m_recordIndex = m_record ? index : -1;
    }
    return m_record ? m_record[field->m_fieldNo] : none;
}

// Gives 0 without live refresh or a watcher. Callers take the mark after reading the rows, and
// showChanges later passes it to the cursor together with the changes.
quint64 Dataset::changesHeard()
{
    ChangeWatcher* watcher = m_liveRefresh ? connection().changes() : nullptr;
    return watcher ? watcher->heardNow() : 0;
}

void Dataset::setCursor(std::unique_ptr<Cursor> cursor, quint64 readMark)
{
    m_readMark = readMark;
    if (cursor && m_liveRefresh)
        if (ChangeWatcher* watcher = connection().changes())
            cursor->setChangeClock([watcher] { return watcher->heardNow(); });
    // A new cursor may stand where the old one stood, with the same version.
    m_recordIndex = -1;
    m_record = nullptr;
    // The old cursor is destroyed here, and m_record may have pointed into its rows, which is why
    // it was cleared first.
    m_cursor = std::move(cursor);
    m_background->cursorReplaced(m_cursor.get());
}

void Dataset::lengthMoved(bool wasCounted)
{
    // applyShift stands first because it must run in any case; behind the other test it could be
    // skipped and the shift left unapplied.
    if (applyShift() || m_cursor->isCounted() != wasCounted)
        notify(DataEvent::LengthChanged);
}

// Takes m_index as the cursor's own index, which holds only outside Insert; recordKey converts for
// the other case.
QVariant Dataset::currentKey() const
{
    return m_index >= 0 ? m_cursor->rowKey(m_index) : QVariant();
}

// Keeps m_index on its record when the cursor's rows have shifted: with from 10 and by 5, a record
// at 12 goes to 17 and one at 8 stays. The cached row is dropped, since its index may now mean
// another row.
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
    // Set even when the value equals the old one, so such a record is written on leaving and not
    // dropped.
    m_modified = true;
    notify(DataEvent::RecordChanged, field);
}

// Scopes may nest: each restores the index it found, also when an exception ends it, so they have
// to end in reverse order.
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
    // Reading and binding can throw, so both happen while the state is still Inactive and only
    // this function holds the cursor.
    std::unique_ptr<Cursor> cursor = openCursor();
    const quint64 mark = changesHeard();
    bindFields(cursor->columns());
    setCursor(std::move(cursor), mark);
    m_state = DataSetState::Browse;
    m_index = m_cursor->isEmpty() ? -1 : 0;
    m_modified = false;
    m_background->reset();
    // Connected only now that othersChanged finds an open dataset with a cursor.
    if (m_liveRefresh && !m_watching)
        if (ChangeWatcher* watcher = connection().changes())
            m_watching = QObject::connect(watcher, &ChangeWatcher::changed, this, &Dataset::othersChanged);
    notify(DataEvent::ActiveChanged);
}

// Everything is taken down before the links are told, so active() is already false when they hear
// of it. Unlike a move, this posts nothing: what is in the buffer is dropped.
void Dataset::close()
{
    if (!active())
        return;
    QObject::disconnect(m_watching);
    m_watching = {};
    m_background->reset();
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
    // A new record counts as a row, so a dataset without stored rows is not empty while one is
    // being inserted.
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

// Gives the index that can be reached for the one asked. With a new record at 2, asking for 5 asks
// the cursor for 4; if its rows end at 3, the answer is 4.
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
    // An answer other than the index asked for means there is no such row.
    return m_cursor->isEmpty() || m_cursor->reach(next) != next;
}

void Dataset::moveTo(int index)
{
    checkActive();
    // Noted before leaveRecord, which ends the insert. With a new record at 2 and 5 as the target,
    // dropping the record makes the target 4, while writing it keeps 5.
    const int insertedAt = m_state == DataSetState::Insert ? m_index : -1;
    // A dropped new record no longer pushes the rows behind it down.
    if (leaveRecord() && index > insertedAt)
        --index;
    if (isEmpty())
        return;
    index = std::max(m_cursor->reach(std::max(index, 0)), 0);
    // No scroll is told when the index stays, though leaving the record may have sent events of
    // its own.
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
    // The record is left before last() is asked, so that no new record sets the cursor's indexes
    // apart from the shown ones that moveTo expects.
    checkBrowseMode();
    if (!isEmpty())
        moveTo(m_cursor->last());
}

// --- editing ----------------------------------------------------------------------

void Dataset::checkBrowseMode()
{
    leaveRecord();
}

// Returns true only when an unmodified new record was dropped, which is what moveTo needs to
// correct its target. The state is read after CheckBrowseMode, since a link may have ended the
// edit there, and m_modified after UpdateData, since a link may only then hand in what was typed.
bool Dataset::leaveRecord()
{
    if (!active())
        return false;
    notify(DataEvent::CheckBrowseMode);
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return false;
    notify(DataEvent::UpdateData);
    if (m_modified) {
        writeRecord();
        return false;
    }
    const bool dropped = m_state == DataSetState::Insert;
    cancel();
    return dropped;
}

void Dataset::edit()
{
    checkActive();
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        return;
    if (isEmpty())
        return insert();
    checkRight(&WriteRights::update);
    // Read the record afresh, under its write lock where the engine has one:
    // what the user changes is what is stored now, nobody else can edit it
    // meanwhile, and the post can tell whether someone changed it anyway.
    const Row fresh = m_cursor->lockRow(m_index);
    // Nothing has changed up to here, so a lock or read that throws leaves the dataset browsing.
    m_original = fresh;
    m_buffer = fresh;
    m_state = DataSetState::Edit;
    m_modified = false;
    notify(DataEvent::StateChanged);
    notify(DataEvent::RecordChanged);
}

// The cursor is not touched: the record is a buffer with one empty value per column until
// writeRecord inserts it.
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
    // Checked before the current record is left, so a refused insert does not post or drop an edit
    // in progress.
    checkRight(&WriteRights::insert);
    checkBrowseMode();
    // m_index is read after the old record was left, because leaving can change it.
    startInsert(isEmpty() ? 0 : m_index);
}

void Dataset::append()
{
    checkActive();
    checkRight(&WriteRights::insert);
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
    // An unmodified record goes there too: a new one is dropped, an edited one is just unlocked.
    writeRecord();
}

// Tells whether the edit touched a column of the order. Null is compared on its own because
// QVariant's equality can take a null string and an empty one as the same.
bool Dataset::changesOrder() const
{
    const QVector<ColumnInfo>& columns = m_cursor->columns();
    for (const OrderColumn& o : m_order)
        for (int c = 0; c < columns.size(); ++c)
            if (columns[c].name.compare(o.name, Qt::CaseInsensitive) == 0
                && (m_buffer.value(c) != m_original.value(c)
                    || m_buffer.value(c).isNull() != m_original.value(c).isNull()))
                return true;
    return false;
}

void Dataset::placeInOrder()
{
    // The write is done whatever this finds: a failed read leaves the
    // record where the write left it. The rows read again are shown as
    // another program's commit is, on the same record.
    quint64 readMark = 0;
    // No cursor means that the read failed or the columns differ; the rows on show then stay.
    if (std::unique_ptr<Cursor> cursor = readAgain(&readMark))
        showRefreshed(std::move(cursor), readMark);
}

void Dataset::writeRecord()
{
    // In an order of the dataset's own, a new record or a changed value of
    // a sorted column moves the record to its place in that order.
    bool moves = false;
    if (m_state == DataSetState::Insert) {
        // A new record nobody typed into is dropped, never written.
        if (!m_modified)
            return cancel();
        // The cursor returns the index at which the record now stands, which need not be the one
        // passed in.
        m_index = m_cursor->insert(m_index, m_buffer);
        m_background->ownWrite();
        moves = !m_order.empty();
    } else if (m_modified) {
        // Has to be asked while the buffer and the original are both still filled.
        moves = changesOrder();
        m_cursor->update(m_index, m_original, m_buffer);
        m_background->ownWrite();
    } else {
        m_cursor->unlockRow();
    }
    // Reached only after a successful write: when the cursor throws, state, buffer and original
    // stay, so the record can be corrected and posted again.
    m_state = DataSetState::Browse;
    m_buffer.clear();
    m_original.clear();
    m_modified = false;
    // Waits for Browse, because showRefreshed takes the key at m_index from the cursor and the
    // links must read stored rows, not the buffer.
    if (moves)
        placeInOrder();
    notify(DataEvent::StateChanged);
    notify(DataEvent::DataSetChanged);
    // Comes last because it may start a refresh that was held off, which should not fall between
    // the two events above.
    m_background->editingEnded();
}

// Ends the edit without telling anyone; cancel and remove send the events that fit their case.
void Dataset::dropRecord()
{
    if (m_state == DataSetState::Edit)
        m_cursor->unlockRow();
    // A new record behind the last held row leaves m_index past the end: with 5 rows held, 5
    // becomes 4, and with none it becomes -1. A record dropped further up leaves m_index on the
    // row it had pushed down.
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
    m_background->editingEnded();
}

void Dataset::remove()
{
    checkActive();
    if (m_state == DataSetState::Insert)
        return cancel();
    checkRight(&WriteRights::remove);
    if (isEmpty())
        databaseError(QStringLiteral("Cannot perform this operation on an empty dataset"));
    notify(DataEvent::CheckBrowseMode);
    // During an edit the cursor gets the record as it was read at the start, not the values typed
    // since.
    const Row original = m_state == DataSetState::Edit ? m_original : m_cursor->row(m_index);
    m_cursor->remove(m_index, original);
    m_background->ownWrite();
    // Noted now because dropRecord sets the state to Browse.
    const bool wasEditing = m_state == DataSetState::Edit;
    dropRecord();
    // After the last of 5 rows is deleted, index 4 becomes 3; after the only row, -1.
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
    // Taken from the old cursor before it is replaced. A record at 7 with two rows newly in front
    // of it is found again by its key at 9.
    const QVariant key = currentKey();
    // Opened and compared before the old cursor goes, so a failure here leaves the old rows on
    // show.
    std::unique_ptr<Cursor> cursor = openCursor();
    if (!sameColumns(cursor->columns(), m_cursor->columns()))
        databaseError(QStringLiteral("The table's columns changed; close and open it again"));
    setCursor(std::move(cursor), changesHeard());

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

void Dataset::setOrder(std::vector<OrderColumn> order)
{
    if (order == m_order)
        return;
    if (!active()) {
        m_order = std::move(order);
        return;
    }
    // An edit is posted under the old order, since writeRecord consults m_order.
    checkBrowseMode();
    // After the swap the parameter holds the old order, which the catch puts back when the rows
    // cannot be read.
    std::swap(m_order, order);
    try {
        refresh();
    } catch (...) {
        m_order = std::move(order);
        throw;
    }
}

// --- other programs' commits -----------------------------------------------------

QVariant Dataset::recordKey(int index) const
{
    // Takes an index as shown. With a new record at 2, index 2 has no key and index 5 is the
    // cursor's 4.
    if (!active() || index < 0)
        return {};
    if (m_state == DataSetState::Insert) {
        if (index == m_index)
            return {};
        if (index > m_index)
            --index;
    }
    // A row that is not held yet gives a null key and is not fetched for it.
    return index < m_cursor->fetchedCount() ? m_cursor->rowKey(index) : QVariant();
}

std::unique_ptr<CursorFind> Dataset::find(
    Field* field, const QString& text, std::function<bool(const QString& shown)> holds, bool backward)
{
    checkActive();
    checkBrowseMode();
    if (isEmpty())
        return nullptr;
    FindRequest request;
    // A calculated field has no column, told by -1; the accepts test serves both kinds.
    request.column = field->fieldKind() == FieldKind::Data ? field->m_fieldNo : -1;
    request.text = text;
    request.backward = backward;
    // The field's text of a row the cursor reads for the find, computed as a
    // paint computes it: a calculated field reads the other fields' values.
    request.accepts = [this, field, holds = std::move(holds)](const QVariant* values) {
        // The former pointer is put back on a throw as well; otherwise later field reads would
        // still go to a row that was only lent.
        const QVariant* saved = std::exchange(m_scopeValues, values);
        bool held = false;
        try {
            held = holds(field->displayText());
        } catch (...) {
            m_scopeValues = saved;
            throw;
        }
        m_scopeValues = saved;
        return held;
    };
    // The request refers to the dataset and the field by plain pointer, so both must still exist
    // whenever accepts is called.
    return m_cursor->find(m_index, std::move(request));
}

// The reverse of recordKey: with a new record at 2, the cursor's row 2 is shown at 3.
int Dataset::indexOfKey(const QVariant& key)
{
    if (!active() || key.isNull())
        return -1;
    int index = m_cursor->indexOfKey(key);
    if (index >= 0 && m_state == DataSetState::Insert && index >= m_index)
        ++index;
    return index;
}

void Dataset::othersChanged(const TableChange& change)
{
    // A change that names no table cannot be tested against the tables read, so it leads to a full
    // refresh.
    if (change.table.isEmpty())
        refreshFromOthers();
    else if (readsTable(change.table))
        m_background->othersChanged(change);
}

void Dataset::refreshFromOthers()
{
    m_background->othersCommitted();
}

// Counts a record that a linked detail is editing as well as the dataset's own.
bool Dataset::userIsEditing() const
{
    if (m_state != DataSetState::Browse)
        return true;
    for (const DataSource* source : m_sources)
        if (source->linksAreEditing())
            return true;
    return false;
}

// Returns null when the rows cannot be read or their columns differ, where refresh throws; nothing
// on show has been touched by then. The mark is set only once the read succeeded.
std::unique_ptr<Cursor> Dataset::readAgain(quint64* readMark)
{
    std::unique_ptr<Cursor> cursor;
    try {
        cursor = openCursor();
    } catch (const Exception&) {
        return nullptr;
    }
    *readMark = changesHeard();
    if (!sameColumns(cursor->columns(), m_cursor->columns()))
        return nullptr;
    return cursor;
}

void Dataset::showRefreshed(std::unique_ptr<Cursor> cursor, quint64 readMark)
{
    // The key has to come from the old cursor, and the links hear RowsRefreshing while the old
    // rows are still there.
    const QVariant key = currentKey();
    notify(DataEvent::RowsRefreshing);
    const int oldIndex = m_index;
    setCursor(std::move(cursor), readMark);
    showAgain(key, oldIndex);
}

// Places the changes in the rows already held; false tells the caller that they could not be
// placed that way.
bool Dataset::showChanges(const std::vector<TableChange>& changes)
{
    const QVariant key = currentKey();
    const int oldIndex = m_index;
    const int oldLength = m_cursor->fetchedCount();
    bool rowsChange = false;
    try {
        // The callback warns the links and also records that rows move, which decides below
        // whether showAgain is needed.
        if (!m_cursor->showChanges(changes, m_readMark, [this, &rowsChange] {
                rowsChange = true;
                notify(DataEvent::RowsRefreshing);
            }))
            return false;
    } catch (const Exception&) {
        // Read before anything moved: a refresh of the whole tries again.
        return false;
    }
    if (!rowsChange) {
        // Nothing shown changed; past the rows held the length may have.
        if (m_cursor->fetchedCount() != oldLength)
            notify(DataEvent::LengthChanged);
        return true;
    }
    // Taken and discarded: showAgain finds the record by key, and applying the shift later would
    // move the index a second time.
    m_cursor->takeShift();
    m_recordIndex = -1;
    m_record = nullptr;
    // A current record that is no longer held went with the change.
    showAgain(key, oldIndex, true);
    return true;
}

// Puts m_index back on the record with this key, else as near the old index as can be reached.
// With onlyHeld, a key outside the held rows counts as gone and is not searched for. A failed
// search also counts as not found, so the links still get RowsRefreshed.
void Dataset::showAgain(const QVariant& key, int oldIndex, bool onlyHeld)
{
    int found = -1;
    try {
        if (!key.isNull() && (!onlyHeld || m_cursor->holdsKey(key)))
            found = m_cursor->indexOfKey(key);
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
            // Falls back on the rows already held: with 20 of them, an old index of 35 becomes 19.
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
    // Works on a copy because a hook may add or remove sources. One removed meanwhile is skipped,
    // as it may be destroyed, and one added meanwhile does not get this event. A hook that throws
    // ends the round.
    const QList<DataSource*> sources = m_sources;
    for (DataSource* source : sources)
        if (m_sources.contains(source))
            source->dataEvent(event, field);
}

} // namespace knigi
