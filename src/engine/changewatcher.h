#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace knigi {

// What one commit of another program changed in one table, as far as the
// database can say. A change the database cannot describe (SQLite's file
// changed, a listener that may have missed notices) has an empty table; a
// statement that changed more rows than a notice carries has many set and
// no keys.
struct TableChange {
    enum class Op { Unknown, Insert, Update, Delete, Truncate };

    QString table; // as the database spells it; empty: any table may have changed
    Op op = Op::Unknown;
    std::vector<qint64> keys; // the keys of the rows written, for Insert, Update and Delete
    bool many = false; // more rows than keys tells
    // For Update: the columns whose values the statement changed, lower
    // case; empty when the notice does not say.
    QStringList columns;
    // The watcher's count of changes heard (heard()) when this one came.
    quint64 heard = 0;
    // And when, in milliseconds of a steady clock (heardClock()).
    qint64 heardAt = 0;
    static qint64 heardClock();

    // Whether the rows it touched are known one by one.
    bool isPlaceable() const
    {
        return !table.isEmpty() && !many && !keys.empty() && (op == Op::Insert || op == Op::Update || op == Op::Delete);
    }
    // The notice text of the server's triggers after the table: "<op>
    // <keys>[ <columns>]", op one of I U D T, keys separated by commas or
    // "*" for many, and for an update the columns it changed, separated by
    // commas. A text that does not parse gives a change of the table that
    // cannot be placed.
    static TableChange fromNotice(const QString& table, QStringView rest);
};

// Tells that another program, or another desk on the server, committed a
// change to a database that this program has open. Each connection that can
// find out has one; the program's own commits, over any of its connections,
// are not reported.
class ChangeWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Tells changed(change) from the event loop: at once, or after the wait
    // of a step when one runs now (see StepWait).
    void report(TableChange change);
    // How many changes were heard so far, counted as they come (before a
    // step's wait is over): a result read after heard() was n holds at
    // least what changes up to n changed, and may hold later ones that came
    // while it was read.
    quint64 heard() const { return m_heard; }
    // The same, once what has come in already has been heard (the driver's
    // hearing, set with setHearing(), runs first without waiting).
    quint64 heardNow()
    {
        if (m_hearing)
            m_hearing();
        return m_heard;
    }
    void setHearing(std::function<void()> hearing) { m_hearing = std::move(hearing); }

signals:
    void changed(const knigi::TableChange& change);

private:
    quint64 m_heard = 0;
    std::function<void()> m_hearing;
};

} // namespace knigi

Q_DECLARE_METATYPE(knigi::TableChange)
