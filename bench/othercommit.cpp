// Commits SQL to the database of the alias Otdel of FOLDER
// (FOLDER/knigi/aliases.ini) over a bare connection of its own, as another
// program would: an SQLite file or a PostgreSQL server.
//
//   bench_othercommit FOLDER SQL

#include "aliasregistry.h"
#include "otherconnection.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_othercommit FOLDER SQL\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const std::optional<knigi::Alias> alias
        = knigi::AliasRegistry(folder + QStringLiteral("/knigi/aliases.ini")).find(QStringLiteral("Otdel"));
    if (!alias) {
        std::fprintf(stderr, "bench_othercommit: no alias Otdel in %s/knigi/aliases.ini\n", qPrintable(folder));
        return 1;
    }
    knigi::bench::OtherConnection::to(*alias)->exec(QByteArray(argv[2]));
    return 0;
}
