#include "schema.h"

namespace knigi {

QString schemaSql()
{
    return QStringLiteral(
        "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd INTEGER) STRICT;\n"
        "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER) STRICT;\n"
        "CREATE INDEX kng_NOtdel ON kng (NOtdel);\n"
        "CREATE INDEX kng_Cena ON kng (Cena);\n");
}

} // namespace knigi
