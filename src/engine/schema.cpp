#include "schema.h"

namespace knigi {

QString schemaSql(const QString& driver)
{
    if (driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("CREATE TABLE Otdel (NOtdel serial PRIMARY KEY, Otdel text, Boss text, KolStd integer);\n"
                              "CREATE TABLE kng (NKng serial PRIMARY KEY, Kng text, NOtdel integer, Cena integer);\n"
                              "CREATE INDEX kng_NOtdel ON kng (NOtdel);\n"
                              "CREATE INDEX kng_Cena ON kng (Cena);\n");
    return QStringLiteral(
        "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd INTEGER) STRICT;\n"
        "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER) STRICT;\n"
        "CREATE INDEX kng_NOtdel ON kng (NOtdel);\n"
        "CREATE INDEX kng_Cena ON kng (Cena);\n");
}

} // namespace knigi
