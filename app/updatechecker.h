#pragma once

#include "buildsettings.h"

#include <QByteArray>

// Asks the version server for the latest versions: one UDP datagram out,
// one comma-separated reply back, at most 5 seconds of waiting.
class UpdateChecker
{
public:
    static constexpr quint16 defaultPort = 17384;

    explicit UpdateChecker(const QByteArray &host = QByteArrayLiteral(KVL_VERSION_SERVER_HOST),
                           quint16 port = defaultPort);

    // True when a reply datagram was received.
    bool checkUpdate();
    bool readFromServer();

    const QByteArray &getClientVersion() const { return clientVersion; }
    const QByteArray &getServerVersion() const { return serverVersion; }
    const QByteArray &getAppsVersion() const { return appsVersion; }

private:
    QByteArray clientVersion;
    QByteArray serverVersion;
    QByteArray appsVersion;
    QByteArray host;
    quint16 port;
};
