/*
 * Answers UDP datagrams on the loopback address from a worker thread while the test thread changes
 * the reply and reads what arrived. The constructor binds the socket before it starts the thread,
 * and the destructor stops and joins the thread before it closes the socket. The reply settings
 * and the recorded requests are shared under one mutex; the stop flag is atomic and needs no lock.
 */
#include "tests/support/versionserverfixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace
{
int bindUdp(quint16 port, quint16 *boundPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose, so getsockname reads back the real port. If either call fails
    // the socket is closed and the caller gets -1.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    if (boundPort)
        *boundPort = ntohs(address.sin_port);
    return fd;
}
} // namespace

VersionServerFixture::VersionServerFixture(quint16 port)
{
    fd = bindUdp(port, &boundPort);
    if (fd >= 0)
        worker = std::thread(&VersionServerFixture::serve, this);
}

VersionServerFixture::~VersionServerFixture()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (fd >= 0)
        ::close(fd);
}

void VersionServerFixture::answerWith(const QByteArray &text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    // Setting a reply also ends an earlier staySilent().
    silent = false;
    reply = text;
}

void VersionServerFixture::staySilent()
{
    const std::lock_guard<std::mutex> lock(mutex);
    silent = true;
}

void VersionServerFixture::answerFromOtherPort(bool other)
{
    const std::lock_guard<std::mutex> lock(mutex);
    fromOtherPort = other;
}

QList<QByteArray> VersionServerFixture::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return received;
}

quint16 VersionServerFixture::unusedPort()
{
    quint16 port = 0;
    // The probe is closed again at once, so another process may take the port; the result is 0
    // when the bind failed.
    const int probe = bindUdp(0, &port);
    if (probe >= 0)
        ::close(probe);
    return port;
}

bool VersionServerFixture::isPortFree(quint16 port)
{
    const int probe = bindUdp(port, nullptr);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

void VersionServerFixture::serve()
{
    while (!stopping) {
        pollfd waiting = {fd, POLLIN, 0};
        // The 50 ms limit bounds how long an idle worker takes to notice the stop flag.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        char buffer[2048];
        sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                        reinterpret_cast<sockaddr *>(&peer), &peerLength);
        if (size < 0)
            continue;
        QByteArray answer;
        bool answering = false;
        bool stranger = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Recorded before a reply goes out, so a client that has its answer finds its request
            // in requests(); silent mode records too.
            received.append(QByteArray(buffer, static_cast<int>(size)));
            answering = !silent;
            stranger = fromOtherPort;
            answer = reply;
        }
        if (!answering)
            continue;
        // fd still holds its own port, so a socket bound to port 0 gets a different one.
        const int sender = stranger ? bindUdp(0, nullptr) : fd;
        if (sender < 0)
            continue;
        ::sendto(sender, answer.constData(), static_cast<size_t>(answer.size()), 0,
                 reinterpret_cast<sockaddr *>(&peer), peerLength);
        if (sender != fd)
            ::close(sender);
    }
}
