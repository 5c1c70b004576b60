#pragma once

#include "core/filedescriptor.h"

#include <QObject>
#include <QString>

class QSocketNotifier;
struct sockaddr_in;
class VersionSource;

// Answers the updater's version query: each UDP datagram that is exactly
// "2\0" gets one datagram with the versions text; anything else is ignored.
// Logs one line per datagram on standard output.
class VersionServer : public QObject
{
    Q_OBJECT

public:
    explicit VersionServer(VersionSource *source, QObject *parent = nullptr);

    // Binds the IPv4 address and port (0 for any free one); returns an
    // error text, empty on success.
    QString listen(const QString &address, quint16 port);
    quint16 port() const { return boundPort; }

    static void log(const QString &line);

private:
    void onReadable();
    void handleDatagram(const char *data, long length, const sockaddr_in &peer);

    VersionSource *source;
    FileDescriptor socket;
    QSocketNotifier *notifier = nullptr;
    quint16 boundPort = 0;
};
