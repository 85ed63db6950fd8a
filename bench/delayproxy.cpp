// A delaying proxy of the server protocol in front of a PostgreSQL server,
// for the benchmarks of a server far away: it listens on 127.0.0.1, holds
// every chunk of bytes a fixed time each way and counts the protocol's
// messages and round trips.
//
//   bench_delayproxy --listen PORT --target SOCKET|HOST:PORT [--delay MS] [--log FILE]
//
// PORT 0 takes a free port. The first line on standard output is
// "listening on PORT". A line "report" on standard input prints the counts
// so far; "reset" zeroes them. SIGINT and SIGTERM print them and end the
// proxy. With --log, FILE gets a line for each event on the line, with the
// time since the epoch in seconds (as date +%s.%N gives it):
//   TIME open CONNECTION             a client connected
//   TIME close CONNECTION
//   TIME in CONNECTION               the client's bytes came to the proxy
//   TIME out CONNECTION              bytes went on to the client
//   TIME rt CONNECTION STATEMENT     a round trip began: the server answered
//                                    (the first statement the client sent
//                                    in it, up to 80 characters)

#include "pgproxy.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

int g_signalPipe[2] = { -1, -1 };

extern "C" void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

[[noreturn]] void usage(const char* problem)
{
    std::fprintf(stderr,
        "bench_delayproxy: %s\nusage: bench_delayproxy --listen PORT --target SOCKET|HOST:PORT [--delay MS] "
        "[--log FILE]\n",
        problem);
    std::exit(2);
}

void report(const PgProxy& proxy)
{
    const std::vector<PgProxy::Counts> connections = proxy.connections();
    for (size_t i = 0; i < connections.size(); ++i)
        std::printf("connection %zu: %d client messages, %d server messages, %d round trips\n", i,
            connections[i].clientMessages, connections[i].serverMessages, connections[i].roundTrips);
    const PgProxy::Counts total = proxy.total();
    std::printf("total: %d client messages, %d server messages, %d round trips\n", total.clientMessages,
        total.serverMessages, total.roundTrips);
    std::fflush(stdout);
}

QByteArray now()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(t.tv_sec), t.tv_nsec / 1000);
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    int listen = -1;
    int delay = 0;
    QString target;
    QString logPath;
    const QStringList args = application.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (i + 1 >= args.size())
            usage("an option without its value");
        bool ok = true;
        if (a == QLatin1String("--listen"))
            listen = args[++i].toInt(&ok);
        else if (a == QLatin1String("--delay"))
            delay = args[++i].toInt(&ok);
        else if (a == QLatin1String("--target"))
            target = args[++i];
        else if (a == QLatin1String("--log"))
            logPath = args[++i];
        else
            usage("an unknown option");
        if (!ok || listen > 65535 || delay < 0)
            usage("not a number, or out of range");
    }
    if (listen < 0 || target.isEmpty())
        usage("--listen and --target are needed");

    PgProxy proxy(target);
    proxy.setDelay(delay);
    QFile log(logPath);
    if (!logPath.isEmpty()) {
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            std::fprintf(stderr, "bench_delayproxy: cannot write %s\n", qPrintable(logPath));
            return 1;
        }
        auto line = [&log](const char* event, int connection, const QByteArray& rest = {}) {
            QByteArray text = now() + ' ' + event + ' ' + QByteArray::number(connection);
            if (!rest.isNull())
                text += ' ' + rest.left(80).replace('\n', ' ');
            log.write(text + '\n');
        };
        QObject::connect(&proxy, &PgProxy::connectionOpened, &proxy, [line](int c) { line("open", c); });
        QObject::connect(&proxy, &PgProxy::connectionClosed, &proxy, [line](int c) { line("close", c); });
        QObject::connect(&proxy, &PgProxy::received, &proxy, [line](int c, bool fromClient, qint64) {
            if (fromClient)
                line("in", c);
        });
        QObject::connect(&proxy, &PgProxy::forwarded, &proxy, [line](int c, bool toServer, qint64) {
            if (!toServer)
                line("out", c);
        });
        QObject::connect(&proxy, &PgProxy::roundTrip, &proxy,
            [line](int c, const QByteArray& statement) { line("rt", c, statement.isNull() ? "" : statement); });
    }
    if (!proxy.listen(quint16(listen))) {
        std::fprintf(stderr, "bench_delayproxy: cannot listen on port %d\n", listen);
        return 1;
    }
    std::printf("listening on %d\n", proxy.port());
    std::fflush(stdout);

    if (::pipe(g_signalPipe) != 0)
        return 1;
    QSocketNotifier terminations(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminations, &QSocketNotifier::activated, &application, [&proxy] {
        report(proxy);
        QCoreApplication::quit();
    });
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray typed;
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false); // the end of the input: only the signals are left
            return;
        }
        typed.append(buffer, got);
        for (qsizetype end; (end = typed.indexOf('\n')) >= 0; typed.remove(0, end + 1)) {
            const QByteArray command = typed.left(end).trimmed();
            if (command == "report")
                report(proxy);
            else if (command == "reset")
                proxy.reset();
            else if (!command.isEmpty())
                std::fprintf(stderr, "bench_delayproxy: unknown command '%s' (report, reset)\n", command.constData());
        }
    });
    return application.exec();
}
