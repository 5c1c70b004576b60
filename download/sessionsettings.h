#pragma once

#include "transfer/transfersettings.h"

#include <QString>
#include <QStringList>
#include <QVector>

// What a download session takes from mirrors.ini and update.ini, read once
// before it starts.
struct SessionSettings {
    struct Mirror {
        QString name;
        QString url; // with the version appended
        int retries = 5;
        int timeout = 15;
        // "http2=prior": an http mirror spoken to in HTTP/2 from the first byte.
        bool http2Prior = false;
    };

    struct Sources {
        QString mirrorsIniPath;
        QString updateIniPath; // may be empty: every value keeps its default
        QString version;
        int defaultStreamCount = 1;
    };

    // Each stream holds a connection and buffers: more than this only costs memory.
    static constexpr int maxStreamCount = 64;

    // The keys that lists must be signed with: those built in
    // (KVL_TRUSTED_KEYS, ;-separated) and update.ini's "publickey"
    // (comma-separated), without empty ones.
    struct TrustedKeys {
        QStringList keys; // every key given, usable or not
        // The first key given that is no minisign public key, as written;
        // empty when every key is usable.
        QString unusable;
        bool unusableBuiltIn = false; // it is one of the build's
    };
    // updateIniPath may be empty: only the built-in keys count.
    static TrustedKeys readTrustedKeys(const QString &updateIniPath);

    // Reads both files. The values are filled in all the same when error
    // tells (no mirror to download from, a key that is not usable) that no
    // session can run on them.
    static SessionSettings read(const Sources &sources, QString *error);

    QVector<Mirror> mirrors;
    QString proxy;
    int streamCount = 1;
    // Files in flight at once on each connection to a mirror that may speak
    // HTTP/2; there are at most streamCount connections.
    int inflight = 32;
    // Files in flight in all, whatever the two settings say.
    static constexpr int maxInflightTotal = 256;
    // The stream slots a session runs: streamCount times inflight, at most
    // maxInflightTotal, when a mirror may multiplex.
    int slotCount() const;
    TransferSettings transfer;
    // Bytes per second for the whole download; 0 for no limit.
    qint64 maxSpeed = 0;
    int checkThreads = 1;
    // Seconds within which the list, and then its signature, must arrive.
    int listTimeout = 300;
    // Built in and configured, without empty ones; see TrustedKeys.
    QStringList trustedKeys;
    QString unusableKey;
    // Lines for the log about values that were not taken as written.
    QStringList notes;
};
