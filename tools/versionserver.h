#pragma once

#include "core/filedescriptor.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ServerLog;
class SourceLimiter;
class VersionSource;

// Answers the updater's version query: each UDP datagram that is exactly
// "2\0" gets one datagram with the versions text; anything else is dropped
// and counted. Worker threads of its own take the datagrams in batches, each
// on a socket of its own bound to the same port; the sources are held to a
// rate each (SourceLimiter).
class VersionServer
{
public:
    struct Settings {
        int threads = 1;
        double rate = 20;
        double burst = 40;
        bool quiet = false;
        int receiveBuffer = 4 << 20;
    };

    VersionServer(VersionSource *source, ServerLog *log, const Settings &settings);
    ~VersionServer();
    VersionServer(const VersionServer &) = delete;
    VersionServer &operator=(const VersionServer &) = delete;

    // Binds the IPv4 address and port (0 for any free one); returns an
    // error text, empty on success.
    QString listen(const QString &address, quint16 port);
    quint16 port() const { return boundPort; }
    // The receive buffer that the kernel granted each socket, in bytes.
    int receiveBuffer() const { return grantedBuffer; }

    void start();
    void stop();
    // Looks at the versions file and logs what was dropped since the last
    // call; called about once a second.
    void tick();

private:
    void serve(int socket);
    // The text to answer with, in `text`; refreshes the source when no other
    // thread is at it.
    void takeAnswer(QByteArray &text, std::uint64_t &generation);

    VersionSource *source;
    ServerLog *log;
    Settings settings;
    std::unique_ptr<SourceLimiter> limiter;
    std::vector<std::unique_ptr<FileDescriptor>> sockets;
    FileDescriptor stopEvent;
    std::vector<std::thread> workers;
    quint16 boundPort = 0;
    int grantedBuffer = 0;

    std::mutex sourceLock;
    QByteArray answer;
    std::atomic<std::uint64_t> answerGeneration{1};

    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> limited{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<int> lastError{0};
};
