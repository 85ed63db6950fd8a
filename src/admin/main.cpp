#include "admincommandline.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("knigi-admin"));
    int code = 0;
    {
        QTextStream out(stdout);
        QTextStream err(stderr);
        knigi::AdminCommandLine commandLine(out, err);
        code = commandLine.run(QCoreApplication::arguments());
    }
    // A full disk or a closed pipe must not pass for success.
    if (std::fflush(stdout) != 0 && code == knigi::AdminCommandLine::Done)
        code = knigi::AdminCommandLine::Failed;
    return code;
}
