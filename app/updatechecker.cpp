/*
 * Resolves the host, opens a connected UDP socket for each IPv4 or IPv6 address, sends the request
 * through all of them and takes the first datagram that can be read. Its fields become the client,
 * server and apps versions, in that order. The query blocks its caller for the name lookup and
 * then for up to tries times tryIntervalMs, 3 seconds as set.
 */
#include "app/updatechecker.h"

#include "core/filedescriptor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QList>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// Sent with sizeof, so the zero byte is part of the two-byte datagram.
constexpr char request[2] = {'2', '\0'};

struct AddrInfoDeleter {
    void operator()(addrinfo *list) const { ::freeaddrinfo(list); }
};
} // namespace

UpdateChecker::UpdateChecker(const QByteArray &host, quint16 port) : host(host), port(port) {}

bool UpdateChecker::checkUpdate()
{
    return readFromServer();
}

bool UpdateChecker::readFromServer()
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found)
        return false;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> results(found);

    // Connected, each socket takes replies from its server address only,
    // so another sender cannot hand us a version.
    std::vector<std::unique_ptr<FileDescriptor>> sockets;
    // Each entry only borrows a descriptor number; the object behind it stays in sockets while
    // this list is polled.
    std::vector<pollfd> watched;
    for (const addrinfo *address = results.get(); address; address = address->ai_next) {
        if (address->ai_family != AF_INET && address->ai_family != AF_INET6)
            continue;
        auto socket = std::make_unique<FileDescriptor>(
            ::socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        // An address that cannot be used here, such as IPv6 without a route, is skipped and does
        // not spoil the others.
        if (!socket->isValid() ||
            ::connect(socket->get(), address->ai_addr, address->ai_addrlen) != 0)
            continue;
        watched.push_back({socket->get(), POLLIN, 0});
        sockets.push_back(std::move(socket));
    }
    if (sockets.empty())
        return false;

    for (int attempt = 0; attempt < tries; ++attempt) {
        // A failed send is ignored: another address may still answer, and the next try sends
        // again.
        for (const auto &socket : sockets)
            (void)::send(socket->get(), request, sizeof request, MSG_NOSIGNAL);
        QDeadlineTimer next(tryIntervalMs);
        // A wake-up without a reply, from a signal or a refusal, polls again with only the time
        // left, so it neither shortens nor prolongs the try.
        while (!next.hasExpired()) {
            const int ready = ::poll(watched.data(), static_cast<nfds_t>(watched.size()),
                                     static_cast<int>(next.remainingTime()));
            if (ready < 0 && errno != EINTR)
                return false;
            for (pollfd &entry : watched) {
                if (entry.revents == 0)
                    continue;
                entry.revents = 0;
                // Room for 31 bytes and the terminator; the rest of a longer datagram is cut off.
                char buffer[32];
                // A refusal (ICMP port unreachable) reads as an error: that
                // address has nobody yet, the next try asks again.
                const ssize_t received = ::recv(entry.fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
                if (received < 0)
                    continue;
                buffer[received] = '\0';
                takeReply(buffer);
                return true;
            }
        }
    }
    return false;
}

// "1.2,,3.4" sets clientVersion to 1.2 and serverVersion to 3.4 and leaves appsVersion as it was;
// a fourth field is ignored.
void UpdateChecker::takeReply(const char *reply)
{
    // Split like strtok: runs of separators count as one, empty fields vanish.
    QByteArray *const fields[] = {&clientVersion, &serverVersion, &appsVersion};
    const QList<QByteArray> parts = QByteArray(reply).split(',');
    int next = 0;
    for (const QByteArray &part : parts) {
        if (part.isEmpty())
            continue;
        if (next == 3)
            break;
        *fields[next++] = part;
    }
}
