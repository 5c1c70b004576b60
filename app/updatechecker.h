#pragma once

#include "buildsettings.h"

#include <QByteArray>

// Asks the version server for the latest versions: a UDP datagram to every
// address of the host (IPv4 and IPv6), sent again after each second without
// a reply, three times; the first comma-separated reply is taken.
class UpdateChecker
{
public:
    static constexpr quint16 defaultPort = 17384;
    static constexpr int tries = 3;
    static constexpr int tryIntervalMs = 1000;

    explicit UpdateChecker(const QByteArray &host = QByteArrayLiteral(KVL_VERSION_SERVER_HOST),
                           quint16 port = defaultPort);

    // True when a reply datagram was received.
    bool checkUpdate();
    bool readFromServer();

    const QByteArray &getClientVersion() const { return clientVersion; }
    const QByteArray &getServerVersion() const { return serverVersion; }
    const QByteArray &getAppsVersion() const { return appsVersion; }
    const QByteArray &getHost() const { return host; }
    quint16 getPort() const { return port; }

private:
    void takeReply(const char *reply);

    QByteArray clientVersion;
    QByteArray serverVersion;
    QByteArray appsVersion;
    QByteArray host;
    quint16 port;
};
