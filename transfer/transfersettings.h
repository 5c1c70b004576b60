#pragma once

#include <QString>

// Settings of the group "update" of "update.ini", and of the mirror, that
// shape every transfer.
struct TransferSettings {
    // Seconds below 100 bytes per second after which a transfer fails.
    int stallTimeout = 60;
    // An additional PEM bundle of trusted certificates; empty for none.
    QString caBundle;
    // Bytes per second one transfer may receive; 0 for no limit.
    qint64 maxReceiveSpeed = 0;
    // An http mirror that speaks HTTP/2 from the first byte (prior
    // knowledge); https mirrors are offered HTTP/2 in any case.
    bool http2PriorKnowledge = false;
    // Connections to one host at most, for all transfers of the process;
    // 0 for no limit. Over HTTP/2 further transfers share them, over
    // HTTP/1.1 they wait for one.
    int maxHostConnections = 0;
    // Transfers one HTTP/2 connection carries at once; 0 for libcurl's default.
    int maxStreamsPerConnection = 0;
};
