#pragma once

#include <QString>

// Settings of the group "update" of "update.ini" that shape every transfer.
struct TransferSettings {
    // Seconds below 100 bytes per second after which a transfer fails.
    int stallTimeout = 60;
    // An additional PEM bundle of trusted certificates; empty for none.
    QString caBundle;
    // Bytes per second one transfer may receive; 0 for no limit.
    qint64 maxReceiveSpeed = 0;
};
