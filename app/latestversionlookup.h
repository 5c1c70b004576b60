#pragma once

#include "app/updatechecker.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Asks the version server and, at the same time, the mirrors' announcement
// TYPE.latest. With a trusted key (the build's or update.ini's publickey=)
// a verified announcement decides, whatever the unauthenticated version
// server says; without one the version server's answer is taken, and the
// announcement only when the server does not answer. Needs an application
// object for the mirrors; without one only the version server is asked.
class LatestVersionLookup
{
public:
    // Where the latest version is asked for.
    struct Sources {
        QByteArray host = QByteArrayLiteral(KVL_VERSION_SERVER_HOST);
        quint16 port = UpdateChecker::defaultPort;
        // The installation directory: mirrors.ini, and update.ini for the
        // trusted keys, the proxy and the certificates; empty for the
        // updater's own.
        QString rootPath;
    };

    struct Outcome {
        // A source answered, with versionText (which may still be no number).
        bool answered = false;
        QString versionText;
        // How the version was chosen, for the run's log.
        QStringList notes;
        // Translated: whom nobody answered and what to do instead.
        QString failure;
    };

    static Outcome ask(const Sources &sources, const QString &clientType);
};
