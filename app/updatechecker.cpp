#include "app/updatechecker.h"

#include "core/filedescriptor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QList>

#include <cstring>
#include <memory>

namespace
{
constexpr int replyTimeoutSeconds = 5;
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
    FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.isValid())
        return false;

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.constData(), nullptr, &hints, &found) != 0 || !found)
        return false;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> results(found);
    if (results->ai_family != AF_INET || results->ai_addrlen < sizeof(sockaddr_in))
        return false;

    sockaddr_in server;
    std::memcpy(&server, results->ai_addr, sizeof server);
    server.sin_port = htons(port);

    // Connected, the socket takes replies from the server's address only,
    // so another sender cannot hand us a version.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0)
        return false;
    const ssize_t sent = ::send(socket.get(), request, sizeof request, 0);
    if (sent <= 0)
        return false;

    timeval timeout;
    timeout.tv_sec = replyTimeoutSeconds;
    timeout.tv_usec = 0;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return false;

    char buffer[32];
    const ssize_t received = ::recv(socket.get(), buffer, sizeof buffer - 1, 0);
    if (received < 0)
        return false;
    buffer[received] = '\0';

    // Split like strtok: runs of separators count as one, empty fields vanish.
    QByteArray *const fields[] = {&clientVersion, &serverVersion, &appsVersion};
    const QList<QByteArray> parts = QByteArray(buffer).split(',');
    int next = 0;
    for (const QByteArray &part : parts) {
        if (part.isEmpty())
            continue;
        if (next == 3)
            break;
        *fields[next++] = part;
    }
    return true;
}
