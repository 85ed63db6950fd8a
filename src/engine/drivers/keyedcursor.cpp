#include "keyedcursor.h"

#include "exception.h"

#include <algorithm>

namespace knigi {

namespace {

// Windows kept at once: enough for a screen and the way back to it, small
// enough that scrolling through a large table does not grow memory.
constexpr int kKeptWindows = 64;

[[noreturn]] void failReadOnly()
{
    throw EDBEngineError(QStringLiteral("The result cannot be modified"));
}

} // namespace

KeyedCursor::KeyedCursor(std::unique_ptr<KeyedStore> store, FirstWindow first)
    : m_store(std::move(store))
    , m_keys(std::move(first.keys))
    , m_counted(first.complete)
{
    keepWindow(0, std::move(first.rows));
}

KeyedCursor::~KeyedCursor()
{
    m_store->unlockRow();
}

void KeyedCursor::ensureKeys()
{
    if (m_counted)
        return;
    std::vector<qint64> keys;
    keys.reserve(m_keys.size() * 2);
    m_store->readKeys(keys);
    m_keys = std::move(keys);
    m_counted = true;
    // The first window was read by another statement; if the table changed in
    // between, its rows would not match the keys, so read it again by key.
    dropWindows();
}

int KeyedCursor::rowCount()
{
    ensureKeys();
    return fetchedCount();
}

RowBlock& KeyedCursor::keepWindow(int number, RowBlock&& rows)
{
    recordsMoved();
    if (size_t(number) >= m_windows.size())
        m_windows.resize(size_t(number) + 1);
    m_windows[size_t(number)] = std::move(rows);
    ++m_keptWindows;
    return m_windows[size_t(number)];
}

void KeyedCursor::dropWindows()
{
    recordsMoved();
    m_windows.clear();
    m_keptWindows = 0;
}

RowBlock& KeyedCursor::window(int number)
{
    // A window holds one row at least; an empty one was not read.
    if (size_t(number) < m_windows.size() && !m_windows[size_t(number)].isEmpty())
        return m_windows[size_t(number)];
    ensureKeys();
    if (m_keptWindows >= kKeptWindows)
        dropWindows();
    const int first = number * kWindow;
    const int count = std::min<int>(kWindow, int(m_keys.size()) - first);
    // A row deleted by someone else since the keys were read shows empty.
    RowBlock rows(int(columns().size()), count);
    m_store->readRows(m_keys.data() + first, count, rows);
    return keepWindow(number, std::move(rows));
}

const Row& KeyedCursor::row(int index)
{
    if (index >= int(m_keys.size()))
        ensureKeys();
    Q_ASSERT(index >= 0 && index < int(m_keys.size()));
    return m_rowCopy = window(index / kWindow).row(index % kWindow);
}

const QVariant* KeyedCursor::record(int index)
{
    Q_ASSERT(index >= 0);
    if (index >= int(m_keys.size()))
        return nullptr;
    // Fields read value after value from a window that is there already.
    const size_t number = size_t(index / kWindow);
    RowBlock& rows
        = number < m_windows.size() && !m_windows[number].isEmpty() ? m_windows[number] : window(int(number));
    return rows.values(index % kWindow);
}

QVariant KeyedCursor::rowKey(int index)
{
    return QVariant(qlonglong(keyAt(index)));
}

int KeyedCursor::indexOfKey(const QVariant& key)
{
    if (key.isNull())
        return -1;
    ensureKeys();
    const auto it = std::find(m_keys.begin(), m_keys.end(), qint64(key.toLongLong()));
    return it == m_keys.end() ? -1 : int(it - m_keys.begin());
}

qint64 KeyedCursor::keyAt(int index)
{
    // The first window's keys are known before the result is counted, so
    // editing a row near the top does not read every key.
    if (index >= int(m_keys.size()))
        ensureKeys();
    return m_keys.at(size_t(index));
}

void KeyedCursor::checkCanModify() const
{
    if (!m_store->canModify())
        failReadOnly();
}

void KeyedCursor::failStale(qint64 key)
{
    if (m_store->exists(key))
        throwRecordChanged();
    throwRecordDeleted();
}

const Row& KeyedCursor::lockRow(int index)
{
    checkCanModify();
    const qint64 key = keyAt(index);
    std::optional<Row> fresh = m_store->lockRow(key);
    if (!fresh)
        throwRecordDeleted();
    m_rowCopy = std::move(*fresh);
    window(index / kWindow).setRow(index % kWindow, m_rowCopy);
    return m_rowCopy;
}

void KeyedCursor::unlockRow()
{
    m_store->unlockRow();
}

// The rows handed to update, insert and remove may be the cursor's own, from
// row(); reading keys or windows frees those, so the writes take copies
// first (shared, so a copy costs a reference count).

void KeyedCursor::update(int index, const Row& originalRow, const Row& valuesRow)
{
    const Row original = originalRow;
    const Row values = valuesRow;
    checkCanModify();
    const qint64 key = keyAt(index);
    QVector<int> changed;
    for (int c = 0; c < columns().size(); ++c)
        if (values.value(c) != original.value(c) || values.value(c).isNull() != original.value(c).isNull())
            changed.append(c);
    if (changed.isEmpty()) {
        m_store->unlockRow();
        return;
    }
    Row stored;
    const std::optional<qint64> newKey = m_store->update(key, original, values, changed, stored);
    if (!newKey)
        failStale(key);
    m_keys[size_t(index)] = *newKey;
    window(index / kWindow).setRow(index % kWindow, stored);
}

int KeyedCursor::insert(int position, const Row& valuesRow)
{
    const Row values = valuesRow;
    checkCanModify();
    ensureKeys();
    Row stored;
    const qint64 key = m_store->insert(values, stored);
    position = std::clamp(position, 0, int(m_keys.size()));
    m_keys.insert(m_keys.begin() + position, key);
    dropWindows();
    return position;
}

void KeyedCursor::remove(int index, const Row& originalRow)
{
    const Row original = originalRow;
    checkCanModify();
    ensureKeys();
    const qint64 key = m_keys.at(size_t(index));
    if (!m_store->remove(key, original))
        failStale(key);
    m_keys.erase(m_keys.begin() + index);
    dropWindows();
}

// --- whole results ---------------------------------------------------------------

WholeCursor::WholeCursor(QVector<ColumnInfo> columns, RowBlock rows)
    : m_columns(std::move(columns))
    , m_rows(std::move(rows))
{
}

const Row& WholeCursor::row(int index)
{
    Q_ASSERT(index >= 0 && index < m_rows.rowCount());
    return m_rowCopy = m_rows.row(index);
}

const QVariant* WholeCursor::record(int index)
{
    Q_ASSERT(index >= 0);
    return index < m_rows.rowCount() ? m_rows.values(index) : nullptr;
}

void WholeCursor::update(int, const Row&, const Row&)
{
    failReadOnly();
}

int WholeCursor::insert(int, const Row&)
{
    failReadOnly();
}

void WholeCursor::remove(int, const Row&)
{
    failReadOnly();
}

} // namespace knigi
