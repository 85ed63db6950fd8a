/*
 * Relays each accepted TCP connection to the target and keeps its state in a Link. read() takes a
 * chunk from one side, lets count() follow the message framing on a copy, and queues the chunk
 * unchanged with its due time; forward() writes what is due to the other side. The link's timers,
 * resume() and the server's connect signal call forward() again for what had to wait. peerClosed()
 * lets bytes already received go on before close() ends both sides. A closed link stays listed
 * with its counts until reset().
 */
#include "pgproxy.h"

#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <deque>

#include <sys/socket.h>

namespace {

// The codes of the untyped requests that the server answers with one byte.
constexpr quint32 kSslRequest = 80877103;
constexpr quint32 kGssRequest = 80877104;
constexpr int kStatementChars = 200;

// The text up to the first NUL from offset on.
QByteArray cString(const QByteArray& bytes, qsizetype offset)
{
    const qsizetype end = bytes.indexOf('\0', offset);
    return bytes.mid(offset, (end < 0 ? bytes.size() : end) - offset);
}

// A close that the peer sees as a reset, not as an orderly end.
void resetOnClose(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    // Lingering switched on with a time of zero makes the kernel discard unsent data and send a
    // reset on close.
    const linger now { 1, 0 };
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// Ends a socket and has it delete itself. Deletion is deferred because the call can come from one
// of the socket's own signals. An unconnected socket is deleted directly, since it would emit no
// disconnected signal to wait for.
void finish(QTcpSocket* socket, bool abruptly)
{
    if (!socket)
        return;
    if (abruptly || socket->state() == QAbstractSocket::UnconnectedState) {
        if (abruptly)
            resetOnClose(socket->socketDescriptor());
        socket->abort();
        socket->deleteLater();
        return;
    }
    // What was written still goes out before the socket closes.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void finish(QLocalSocket* socket, bool abruptly)
{
    if (!socket)
        return;
    if (abruptly || socket->state() == QLocalSocket::UnconnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromServer();
}

} // namespace

// One accepted connection with both its sockets. It is held by pointer, so its address stays the
// same when the list grows; the lambdas made in accept() rely on that.
struct PgProxy::Link {
    // The bytes going one way: each chunk with the time it is due, in ns of
    // the proxy's clock.
    struct Direction {
        // In order of arrival. If the delay is shortened, a later chunk may be due before the
        // front one, but it still waits behind it.
        std::deque<std::pair<qint64, QByteArray>> queue;
        QTimer timer;
        bool sourceClosed = false;
        QByteArray unparsed; // the start of a message not counted yet
        qint64 skip = 0; // the rest of a counted message still to come
    };

    QIODevice* server() const
    {
        return localServer ? static_cast<QIODevice*>(localServer) : static_cast<QIODevice*>(tcpServer);
    }

    int id = 0;
    bool open = true;
    QTcpSocket* client = nullptr;
    QLocalSocket* localServer = nullptr;
    QTcpSocket* tcpServer = nullptr;
    bool serverReady = false;
    Direction up; // client to server
    Direction down; // server to client
    bool clientUntyped = true; // the client's next message has no type byte
    bool serverAnswersRequest = false; // the server's next byte answers an SSL or GSS request
    // Also set when the framing makes no sense: it stops the counting, while the bytes are still
    // forwarded.
    bool encrypted = false;
    bool clientSent = false; // since the server last sent
    bool statementSeen = false;
    QByteArray statement;
    Counts counts;
};

PgProxy::PgProxy(const QString& target, QObject* parent)
    : QObject(parent)
    , m_target(target)
{
    m_clock.start();
}

PgProxy::~PgProxy()
{
    // Receivers are cut off first, so closing the links below tells nobody about a proxy that is
    // being destroyed.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    for (const auto& link : m_links)
        close(*link, true);
}

QString PgProxy::testServerSocket()
{
    // The name PostgreSQL gives its socket inside the directory: "/tmp" and "5432" give
    // "/tmp/.s.PGSQL.5432".
    return QStringLiteral("%1/.s.PGSQL.%2")
        .arg(qEnvironmentVariable("KNIGI_TEST_PGHOST"), qEnvironmentVariable("KNIGI_TEST_PGPORT"));
}

QString PgProxy::testServerTcp()
{
    return QStringLiteral("127.0.0.1:%1").arg(qEnvironmentVariable("KNIGI_TEST_PGPORT"));
}

bool PgProxy::listen(quint16 port)
{
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &PgProxy::accept);
    }
    // If it is listening already, this returns true and the port asked for is ignored.
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, port);
}

quint16 PgProxy::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QString PgProxy::connectionString(const QString& options) const
{
    QString conninfo = QStringLiteral("host=localhost hostaddr=127.0.0.1 port=%1").arg(port());
    if (!options.trimmed().isEmpty())
        conninfo += QLatin1Char(' ') + options.trimmed();
    return conninfo;
}

QString PgProxy::testConnectionString() const
{
    return connectionString(
        QStringLiteral("dbname=%1 user=%2")
            .arg(qEnvironmentVariable("KNIGI_TEST_PGDATABASE"), qEnvironmentVariable("KNIGI_TEST_PGUSER")));
}

QString PgProxy::redirect(const QString& conninfo) const
{
    // Matches a whole pair, its value either quoted with backslash escapes or a run without
    // spaces. From "host=/tmp port=5432 dbname=knigi" the first two pairs go, and "dbname=knigi"
    // follows the proxy's own host and port.
    static const QRegularExpression hostAndPort(
        QStringLiteral("(^|\\s)(host|hostaddr|port)\\s*=\\s*('([^'\\\\]|\\\\.)*'|\\S+)"));
    QString rest = conninfo;
    rest.remove(hostAndPort);
    return connectionString(rest.simplified());
}

void PgProxy::setDelay(int ms)
{
    m_delayMs = std::max(ms, 0);
}

void PgProxy::stall()
{
    m_stalled = true;
}

void PgProxy::resume()
{
    m_stalled = false;
    // A forward may close its link; the list itself stays as it is.
    for (size_t i = 0; i < m_links.size(); ++i) {
        Link& link = *m_links[i];
        // A timer that fired during the stall did nothing and was not started again. Forwarding
        // both ways here sends what is due, restarts the timers for the rest, and ends a link
        // whose peer closed meanwhile.
        forward(link, true);
        forward(link, false);
    }
}

void PgProxy::dropAll()
{
    for (const auto& link : m_links)
        close(*link, true);
}

int PgProxy::openConnections() const
{
    return int(std::count_if(m_links.begin(), m_links.end(), [](const auto& link) { return link->open; }));
}

PgProxy::Counts PgProxy::total() const
{
    Counts sum;
    for (const auto& link : m_links) {
        sum.clientMessages += link->counts.clientMessages;
        sum.serverMessages += link->counts.serverMessages;
        sum.roundTrips += link->counts.roundTrips;
    }
    return sum;
}

std::vector<PgProxy::Counts> PgProxy::connections() const
{
    std::vector<Counts> counts;
    for (const auto& link : m_links)
        counts.push_back(link->counts);
    return counts;
}

void PgProxy::reset()
{
    // Open links keep their parsing state: the rest of a message counted before the reset is still
    // skipped, and an answer to something sent before it still counts as a round trip.
    std::erase_if(m_links, [](const auto& link) { return !link->open; });
    for (const auto& link : m_links)
        link->counts = {};
}

void PgProxy::accept()
{
    // One signal can stand for several waiting connections, so they are taken until none is left.
    while (QTcpSocket* client = m_server->nextPendingConnection()) {
        auto owned = std::make_unique<Link>();
        Link* link = owned.get();
        link->id = m_nextId++;
        link->client = client;
        // Without this, small chunks could be held back to be merged, which would blur the delays.
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        for (bool fromClient : { true, false }) {
            QTimer& timer = (fromClient ? link->up : link->down).timer;
            timer.setSingleShot(true);
            timer.setTimerType(Qt::PreciseTimer);
            connect(&timer, &QTimer::timeout, this, [this, link, fromClient] { forward(*link, fromClient); });
        }
        connect(client, &QTcpSocket::readyRead, this, [this, link] { read(*link, true); });
        connect(client, &QTcpSocket::disconnected, this, [this, link] { peerClosed(*link, true); });

        // Bytes the client sent before the server was reached are waiting in the queue; this call
        // sends them on.
        auto serverReady = [this, link] {
            link->serverReady = true;
            forward(*link, true);
        };
        // A server that cannot be reached closes the client's side too.
        auto failed = [this, link] {
            // An error after the connection was made is left to the disconnected signal, so that
            // what the server sent last can still go on to the client.
            if (!link->serverReady)
                close(*link, true);
        };
        if (m_target.contains(QLatin1Char('/'))) {
            link->localServer = new QLocalSocket(this);
            connect(link->localServer, &QLocalSocket::connected, this, serverReady);
            connect(link->localServer, &QLocalSocket::errorOccurred, this, failed);
            connect(link->localServer, &QLocalSocket::readyRead, this, [this, link] { read(*link, false); });
            connect(link->localServer, &QLocalSocket::disconnected, this, [this, link] { peerClosed(*link, false); });
        } else {
            link->tcpServer = new QTcpSocket(this);
            connect(link->tcpServer, &QTcpSocket::connected, this, [link, serverReady] {
                link->tcpServer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                serverReady();
            });
            connect(link->tcpServer, &QTcpSocket::errorOccurred, this, failed);
            connect(link->tcpServer, &QTcpSocket::readyRead, this, [this, link] { read(*link, false); });
            connect(link->tcpServer, &QTcpSocket::disconnected, this, [this, link] { peerClosed(*link, false); });
        }
        // The link is listed and announced before the connect starts, because connecting can
        // succeed or fail within the call itself, and its handlers may close the link at once.
        m_links.push_back(std::move(owned));
        emit connectionOpened(link->id);
        if (link->localServer) {
            link->localServer->connectToServer(m_target);
        } else {
            const qsizetype colon = m_target.lastIndexOf(QLatin1Char(':'));
            link->tcpServer->connectToHost(m_target.left(colon), m_target.mid(colon + 1).toUShort());
        }
    }
}

void PgProxy::read(Link& link, bool fromClient)
{
    if (!link.open)
        return;
    QIODevice* from = fromClient ? static_cast<QIODevice*>(link.client) : link.server();
    const QByteArray bytes = from->readAll();
    if (bytes.isEmpty())
        return;
    if (!fromClient && !m_dropMarker.isEmpty() && bytes.contains(m_dropMarker)) {
        // Cleared before the drop, so it works once. The chunk that held the text is neither
        // counted nor queued.
        m_dropMarker.clear();
        dropAll();
        return;
    }
    // Only the first chunk after the client has sent something ends a trip: a query sent in two
    // chunks and answered in three makes one round trip. The statement is taken out here, so the
    // client's next message starts a fresh one.
    const bool tripEnds = !fromClient && link.clientSent;
    QByteArray statement;
    if (fromClient) {
        link.clientSent = true;
    } else if (tripEnds) {
        link.clientSent = false;
        ++link.counts.roundTrips;
        statement = link.statement;
        link.statement.clear();
        link.statementSeen = false;
    }
    // Counting comes before forwarding, so the note that an SSL or GSS request was made is in
    // place before the server can answer it.
    count(link, fromClient, bytes);
    Link::Direction& direction = fromClient ? link.up : link.down;
    // The cast keeps the product in 64 bits: in a 32-bit int, a delay of 2148 ms would already
    // overflow as nanoseconds.
    direction.queue.emplace_back(m_clock.nsecsElapsed() + qint64(m_delayMs) * 1000000, bytes);
    forward(link, fromClient);
    // Last: a receiver may reset the proxy, which forgets closed links.
    const int id = link.id;
    emit received(id, fromClient, bytes.size());
    if (tripEnds)
        emit roundTrip(id, statement);
}

// Walks the buffered bytes message by message. A message is counted once its header is there, and
// its bytes are then skipped as they come, so long ones are not stored whole. What is too short to
// judge stays in the buffer for the next chunk.
void PgProxy::count(Link& link, bool fromClient, const QByteArray& bytes)
{
    Link::Direction& direction = fromClient ? link.up : link.down;
    if (link.encrypted)
        return;
    QByteArray& buffer = direction.unparsed;
    buffer += bytes;
    qsizetype at = 0;
    while (!link.encrypted) {
        // A data row of 1001 bytes of which 400 have come is counted at once; those 400 are
        // consumed here and 601 remain to be skipped in later chunks.
        if (direction.skip > 0) {
            const qint64 n = std::min<qint64>(direction.skip, buffer.size() - at);
            at += n;
            direction.skip -= n;
            if (direction.skip > 0)
                break;
            continue;
        }
        const qsizetype available = buffer.size() - at;
        if (!fromClient && link.serverAnswersRequest) {
            if (available < 1)
                break;
            // 'N' refuses the request: the client goes on with an untyped
            // message; past any other answer the bytes are encrypted.
            const char answer = buffer.at(at++);
            ++link.counts.serverMessages;
            link.serverAnswersRequest = false;
            if (answer == 'N')
                link.clientUntyped = true;
            else
                link.encrypted = true;
            continue;
        }
        const bool untyped = fromClient && link.clientUntyped;
        const int typeBytes = untyped ? 0 : 1;
        if (available < typeBytes + 4)
            break;
        const quint32 length = qFromBigEndian<quint32>(buffer.constData() + at + typeBytes);
        if (length < 4) {
            // Not the protocol: nothing more can be counted.
            link.encrypted = true;
            break;
        }
        // The length field counts its own four bytes but not the type byte: a Sync message has
        // length 4 and takes 5 bytes.
        const qint64 size = typeBytes + qint64(length);
        const char type = untyped ? '\0' : buffer.at(at);
        if (fromClient && untyped) {
            // The request code follows the length, so the first eight bytes are needed to tell an
            // SSL or GSS request from a startup message.
            if (length >= 8 && available < 8)
                break;
            const quint32 code = length >= 8 ? qFromBigEndian<quint32>(buffer.constData() + at + 4) : 0;
            link.clientUntyped = false;
            link.serverAnswersRequest = code == kSslRequest || code == kGssRequest;
        } else if (fromClient && !link.statementSeen && (type == 'Q' || type == 'P' || type == 'B')) {
            // The statement is named in the message itself: it is read whole.
            if (available < size)
                break;
            // Past the type byte and the length. For "SELECT 1" the length is 13 and the size 14,
            // which leaves 9 bytes: the text and its NUL.
            const QByteArray body = buffer.mid(at + 5, size - 5);
            if (type == 'Q')
                link.statement = cString(body, 0);
            else // Parse: name, text; Bind: portal, statement name.
                link.statement = cString(body, body.indexOf('\0') + 1);
            link.statement.truncate(kStatementChars);
            // A flag is needed beside the text, since binding the unnamed statement leaves the
            // text empty.
            link.statementSeen = true;
        }
        ++(fromClient ? link.counts.clientMessages : link.counts.serverMessages);
        // The header is still unconsumed at this point, so the skip covers the whole message.
        direction.skip = size;
    }
    buffer.remove(0, at);
    if (link.encrypted)
        buffer.clear();
}

// Writes the chunks that are due in one direction, then sets the timer for the next one. It does
// nothing while stalled, or towards a server not connected yet; the chunks stay queued for a later
// call.
void PgProxy::forward(Link& link, bool fromClient)
{
    if (!link.open || m_stalled || (fromClient && !link.serverReady))
        return;
    Link::Direction& direction = fromClient ? link.up : link.down;
    QIODevice* to = fromClient ? link.server() : static_cast<QIODevice*>(link.client);
    const qint64 now = m_clock.nsecsElapsed();
    qint64 written = 0;
    while (!direction.queue.empty() && direction.queue.front().first <= now) {
        written += to->write(direction.queue.front().second);
        direction.queue.pop_front();
    }
    // Copied because close() emits a signal whose receiver may reset the proxy and so free the
    // link.
    const int id = link.id;
    if (!direction.queue.empty()) {
        const qint64 wait = direction.queue.front().first - now;
        // Rounded up to whole milliseconds: 2000001 ns waits 3 ms. Rounded down, the timer would
        // fire before the chunk is due and have to be started again.
        direction.timer.start(int((wait + 999999) / 1000000));
    } else if (direction.sourceClosed) {
        // One side ended and all it sent has gone on: the other side ends too.
        close(link, false);
    }
    if (written > 0)
        emit forwarded(id, fromClient, written);
}

void PgProxy::peerClosed(Link& link, bool client)
{
    if (!link.open)
        return;
    // Takes what the peer sent just before it closed, while its socket can still be read.
    read(link, client);
    (client ? link.up : link.down).sourceClosed = true;
    // Closes the link now if nothing is queued. Otherwise the call that sends the last chunk does
    // it, after a delay, a stall or a late server connection.
    forward(link, client);
}

void PgProxy::close(Link& link, bool abruptly)
{
    if (!link.open)
        return;
    // Set first, so that anything called back during the teardown finds the link closed and
    // returns.
    link.open = false;
    for (Link::Direction* direction : { &link.up, &link.down }) {
        direction->timer.stop();
        // This holds for an orderly close too: chunks still queued for either side are dropped.
        direction->queue.clear();
    }
    for (QObject* socket : { static_cast<QObject*>(link.client), static_cast<QObject*>(link.localServer),
             static_cast<QObject*>(link.tcpServer) })
        if (socket)
            QObject::disconnect(socket, nullptr, this, nullptr);
    finish(link.client, abruptly);
    finish(link.localServer, abruptly);
    finish(link.tcpServer, abruptly);
    link.client = nullptr;
    link.localServer = nullptr;
    link.tcpServer = nullptr;
    // Emitted last, as a receiver that resets the proxy frees this link.
    emit connectionClosed(link.id);
}
