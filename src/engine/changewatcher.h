#pragma once

#include <QObject>
#include <QString>

namespace knigi {

// Tells that another program, or another desk on the server, committed a
// change to a database that this program has open. Each connection that can
// find out has one; the program's own commits, over any of its connections,
// are not reported.
class ChangeWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Tells changed(table) from the event loop: at once, or after the wait
    // of a step when one runs now (see StepWait).
    void report(const QString& table);

signals:
    // table is the changed table's name as the database spells it, or empty
    // when the database cannot say which table changed.
    void changed(const QString& table);
};

} // namespace knigi
