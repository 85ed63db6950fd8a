#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QTcpServer;

// A proxy for the PostgreSQL protocol between a client and a server, for
// tests and benchmarks that need a slow, stalled or broken line, or a count
// of what crosses it. It listens on 127.0.0.1 and forwards each connection
// to the target: a unix socket path (the test server listens on one only)
// or "host:port".
//
//   PgProxy proxy(PgProxy::testServerSocket());
//   QVERIFY(proxy.listen());
//   proxy.setDelay(30);                                  // each way
//   PGconn* conn = PQconnectdb(proxy.testConnectionString().toUtf8());
//   proxy.reset();
//   ... one statement ...
//   QCOMPARE(proxy.total().roundTrips, 1);
//
// The proxy runs in the event loop of the thread that made it: a client on
// that thread has to wait through the event loop (the socket, not a
// blocking libpq call), or run on a thread of its own.
//
// Messages are counted by the protocol's framing: a connection's first
// message from the client (and the one after a refused SSL or GSS request)
// has no type byte, every later one and every one from the server has; the
// server's one-byte answer to such a request counts as a message. Past an
// accepted request the traffic is encrypted and no longer counted. A round
// trip is counted each time the server starts sending after the client has
// sent something since the server last sent.
class PgProxy : public QObject {
    Q_OBJECT
public:
    struct Counts {
        int clientMessages = 0; // the client's messages to the server
        int serverMessages = 0; // the server's messages to the client
        int roundTrips = 0;
    };

    // target: a unix socket path (anything with a '/') or "host:port".
    explicit PgProxy(const QString& target, QObject* parent = nullptr);
    ~PgProxy() override;

    // The test server's socket, from KNIGI_TEST_PGHOST and KNIGI_TEST_PGPORT.
    static QString testServerSocket();
    // The test server's TCP address, where it takes TLS (the socket does
    // not): "127.0.0.1:" and KNIGI_TEST_PGPORT.
    static QString testServerTcp();

    // Listens on 127.0.0.1; port 0 takes a free one. False if it cannot.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // A libpq connection string through the proxy: "host=localhost
    // hostaddr=127.0.0.1 port=N" followed by options ("dbname=knigi
    // user=knigi"). libpq checks a server's certificate against the host
    // name, which is the test server's own.
    QString connectionString(const QString& options = {}) const;
    // The test server's database and user through the proxy.
    QString testConnectionString() const;
    // conninfo (key=value pairs) with its host and port replaced by the
    // proxy's, e.g. a TempDatabase's connectionString().
    QString redirect(const QString& conninfo) const;

    // A fixed delay in each direction for the bytes read from now on, in
    // ms: each chunk is forwarded that long after it came, in order.
    void setDelay(int ms);
    int delay() const { return m_delayMs; }

    // Stops forwarding in both directions; what comes meanwhile is still
    // read (so the sender's kernel acknowledges it) and kept. resume()
    // forwards what is due and goes on.
    void stall();
    void resume();
    bool isStalled() const { return m_stalled; }

    // Closes every connection at once on both sides, dropping what is kept.
    void dropAll();
    // Once: when what the server sends holds text (a command's completion,
    // "COMMIT"), every connection is closed instead of passing it on: the
    // server did the work, and the client never hears so.
    void dropWhenServerSends(const QByteArray& text) { m_dropMarker = text; }

    // The connections open now.
    int openConnections() const;
    // The counts over every connection since the last reset().
    Counts total() const;
    // The counts of each connection open at the last reset() or accepted
    // since, in the order they came, closed ones included.
    std::vector<Counts> connections() const;
    // Zeroes the counts and forgets the connections that are closed.
    void reset();

signals:
    // A connection was accepted. Connections are numbered from 0 in the
    // order they came since the proxy was made; reset() does not renumber.
    void connectionOpened(int connection);
    void connectionClosed(int connection);
    // A round trip was counted. statement is the text of the first simple
    // query or parse message the client sent in it, or else the name of the
    // first prepared statement it bound ("" for the unnamed one).
    void roundTrip(int connection, const QByteArray& statement);
    // Bytes came to the proxy from one side, and went on to the other.
    void received(int connection, bool fromClient, qint64 bytes);
    void forwarded(int connection, bool toServer, qint64 bytes);

private:
    struct Link;
    void accept();
    void read(Link& link, bool fromClient);
    void count(Link& link, bool fromClient, const QByteArray& bytes);
    void forward(Link& link, bool fromClient);
    void peerClosed(Link& link, bool client);
    void close(Link& link, bool abruptly);

    QString m_target;
    QTcpServer* m_server = nullptr;
    QElapsedTimer m_clock;
    int m_delayMs = 0;
    bool m_stalled = false;
    QByteArray m_dropMarker;
    int m_nextId = 0;
    std::vector<std::unique_ptr<Link>> m_links;
};
