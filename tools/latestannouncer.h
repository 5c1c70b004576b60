#pragma once

#include <QDateTime>
#include <QString>

class MinisignSecretKey;

// Writes <out>/<clientType>.latest, the announcement of the latest version,
// and with a key its signature <clientType>.latest.minisig. Each file takes
// its place by one rename, the signature first: a client that reads the
// new signature beside the old text refuses that pair and asks elsewhere,
// and never sees a file half-written.
class LatestAnnouncer
{
public:
    struct Options {
        QString out;
        QString version;
        QString clientType;
        const MinisignSecretKey *signingKey = nullptr; // none: unsigned
        QDateTime expires;
    };

    explicit LatestAnnouncer(const Options &options);

    // Refused, with error() saying why, when <out>/<version>/<clientType>.ini
    // is not published: an announcement must name a complete version.
    bool announce();
    // The version <out>/<clientType>.latest names now; empty without one.
    static QString announcedVersion(const QString &out, const QString &clientType);

    const QString &error() const { return failure; }

private:
    bool writeByRename(const QString &path, const QByteArray &content);
    bool fail(const QString &text);

    Options options;
    QString failure;
};
