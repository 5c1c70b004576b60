#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <mutex>
#include <thread>

// A UDP version server on 127.0.0.1 for tests of the version query.
//
// It runs in its own thread, because the query blocks the thread that asks.
// Each received datagram is recorded byte for byte; the server then answers
// with the set reply, or stays silent. "Absent" is a port nobody listens on:
// see unusedPort().
//
//     VersionServerFixture server;                 // a free port
//     server.answerWith("1234,2,3");
//     UpdateChecker checker("127.0.0.1", server.port());
//     QVERIFY(checker.checkUpdate());
//     QCOMPARE(server.requests().value(0), QByteArray("2\0", 2));
class VersionServerFixture
{
public:
    // Binds 127.0.0.1:port (0 picks a free port). Check isListening().
    explicit VersionServerFixture(quint16 port = 0);
    ~VersionServerFixture();
    VersionServerFixture(const VersionServerFixture &) = delete;
    VersionServerFixture &operator=(const VersionServerFixture &) = delete;

    bool isListening() const { return fd >= 0; }
    quint16 port() const { return boundPort; }

    // The reply datagram for every request (may be empty: an empty datagram).
    void answerWith(const QByteArray &reply);
    // Receive and record requests, but never answer.
    void staySilent();
    // Send the replies from another port of 127.0.0.1, as a stranger would.
    void answerFromOtherPort(bool other);

    QList<QByteArray> requests() const;

    // A UDP port on 127.0.0.1 that was free a moment ago.
    static quint16 unusedPort();
    // True when nothing holds the UDP port on 127.0.0.1 right now.
    static bool isPortFree(quint16 port);

private:
    void serve();

    int fd = -1;
    quint16 boundPort = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    bool silent = true;
    bool fromOtherPort = false;
    QByteArray reply;
    QList<QByteArray> received;
    std::thread worker;
};
