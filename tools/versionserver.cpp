#include "tools/versionserver.h"

#include "tools/versionsource.h"

#include <QDateTime>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{

const char request[2] = {'2', '\0'};

QString peerText(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(ntohs(address.sin_port));
}

} // namespace

VersionServer::VersionServer(VersionSource *source, QObject *parent)
    : QObject(parent), source(source)
{
}

void VersionServer::log(const QString &line)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    std::printf("%s %s\n", qPrintable(stamp), qPrintable(line));
    std::fflush(stdout);
}

QString VersionServer::listen(const QString &address, quint16 port)
{
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr) != 1)
        return QStringLiteral("\"%1\" is not an IPv4 address").arg(address);

    socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.isValid())
        return QStringLiteral("cannot create a UDP socket: %1")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const int error = errno;
        socket.reset();
        return QStringLiteral("cannot listen on %1:%2: %3")
            .arg(address)
            .arg(port)
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    socklen_t length = sizeof local;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&local), &length);
    boundPort = ntohs(local.sin_port);

    delete notifier;
    notifier = new QSocketNotifier(socket.get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &VersionServer::onReadable);
    return QString();
}

void VersionServer::onReadable()
{
    // A request is two bytes; a little more room shows how long a longer
    // datagram was without keeping it.
    char buffer[64];
    for (;;) {
        sockaddr_in peer = {};
        socklen_t peerLength = sizeof peer;
        const ssize_t got = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_TRUNC,
                                       reinterpret_cast<sockaddr *>(&peer), &peerLength);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN: drained; other errors concern one datagram only
        }
        handleDatagram(buffer, got, peer);
    }
}

void VersionServer::handleDatagram(const char *data, long length, const sockaddr_in &address)
{
    const QString peer = peerText(address);
    if (length != sizeof request || std::memcmp(data, request, sizeof request) != 0) {
        log(QStringLiteral("%1 ignored malformed request (%2 bytes)").arg(peer).arg(length));
        return;
    }
    const QString note = source->refresh();
    if (!note.isEmpty())
        log(note);
    const QByteArray &text = source->text();
    if (text.isEmpty()) {
        log(QStringLiteral("%1 not answered: no versions text").arg(peer));
        return;
    }
    const ssize_t sent = ::sendto(socket.get(), text.constData(), text.size(), 0,
                                  reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (sent != text.size()) {
        log(QStringLiteral("%1 answer failed: %2")
                .arg(peer, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    log(QStringLiteral("%1 answered \"%2\"").arg(peer, QString::fromLatin1(text)));
}
