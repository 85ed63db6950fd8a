#pragma once

#include "tempdatabase.h"

#include <QString>

// Makes the alias of db log in to the server as "knigi_ro", the role that may
// only read, and grants it besides the writes named on one table of db:
// "INSERT", "UPDATE" and "DELETE" as GRANT takes them ("INSERT, UPDATE"), or
// none. An insert gets the numbers of the table's key sequence too, as an
// administrator grants them (USAGE, not the right to move the sequence).
// The grants lie in db's own schema and go with it.
inline void loginWithWrites(TempDatabase& db, const QString& table, const QString& writes)
{
    db.loginAs(QStringLiteral("knigi_ro"), true);
    if (writes.isEmpty())
        return;
    db.exec(QStringLiteral("GRANT %1 ON %2 TO knigi_ro").arg(writes, table));
    if (writes.contains(QLatin1String("INSERT")))
        db.exec(QStringLiteral("DO $$DECLARE s text; BEGIN FOR s IN SELECT pg_get_serial_sequence('%1', attname) "
                               "FROM pg_attribute WHERE attrelid = '%1'::regclass AND attnum > 0 LOOP "
                               "IF s IS NOT NULL THEN EXECUTE format('GRANT USAGE ON SEQUENCE %s TO knigi_ro', s); "
                               "END IF; END LOOP; END$$")
                    .arg(table));
}
