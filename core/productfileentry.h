/*
 * An entry counts as packed exactly when its unpackedFileName is not empty, whatever the other two
 * unpacked fields hold.
 */
#pragma once

#include <QString>

// One entry of the product file list.
struct ProductFileEntry {
    unsigned int flags = 0;
    QString directory;
    QString fileName;
    QString checksum;
    unsigned long long fileSize = 0;
    QString unpackedChecksum;
    unsigned long long unpackedSize = 0;
    QString unpackedFileName;

    bool isPacked() const { return !unpackedFileName.isEmpty(); }
};
