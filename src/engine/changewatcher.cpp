/*
 * Turns the notice text of a database's triggers into a TableChange and passes changes on to
 * listeners. fromNotice() starts from a change that cannot be placed and fills it in as far as the
 * text parses. report() counts and times a change, then emits it at once or after a running step's
 * wait.
 */
#include "changewatcher.h"

#include "stepwait.h"

#include <chrono>

namespace knigi {

TableChange TableChange::fromNotice(const QString& table, QStringView rest)
{
    TableChange change;
    change.table = table;
    change.many = true;
    rest = rest.trimmed();
    if (rest.size() < 3 || rest[1] != QLatin1Char(' '))
        return change;
    switch (rest[0].unicode()) {
    case 'I':
        change.op = Op::Insert;
        break;
    case 'U':
        change.op = Op::Update;
        break;
    case 'D':
        change.op = Op::Delete;
        break;
    case 'T':
        change.op = Op::Truncate;
        return change;
    default:
        return change;
    }
    QStringView keys = rest.mid(2);
    // From "U 4,7 Name,Price" the keys become "4,7" and the columns name and price.
    if (const qsizetype space = keys.indexOf(QLatin1Char(' ')); space >= 0) {
        if (change.op == Op::Update)
            for (const QStringView column : keys.mid(space + 1).tokenize(QLatin1Char(',')))
                change.columns << column.toString().toLower();
        keys = keys.left(space);
    }
    if (keys == QLatin1String("*"))
        return change;
    for (const QStringView key : keys.tokenize(QLatin1Char(','))) {
        bool ok = false;
        const qint64 k = key.toLongLong(&ok);
        if (!ok) {
            // One bad key drops those already read; many is still true, so isPlaceable() stays
            // false.
            change.keys.clear();
            return change;
        }
        change.keys.push_back(k);
    }
    change.many = change.keys.empty();
    return change;
}

qint64 TableChange::heardClock()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ChangeWatcher::report(TableChange change)
{
    change.heard = ++m_heard;
    change.heardAt = TableChange::heardClock();
    if (!StepWait::isActive()) {
        emit changed(change);
        return;
    }
    // The copy captured here already has its count and time, so heard() can run ahead of what
    // listeners were told.
    StepWait::afterWaits(this, [this, change] { emit changed(change); });
}

} // namespace knigi
