#pragma once

#include "core/productfileentry.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVector>

#include <array>

class QSettings;

// The product file list, read from a product ini.
class ProductFileList
{
public:
    virtual ~ProductFileList() = default;

    // Each appends the entries it reads; false when the list is malformed
    // (the entries read before the fault stay).
    bool initializeByProductIni(const QString &path);
    bool initializeByProductIni(QSettings *settings);
    // The text of a list as a product ini holds it.
    bool initializeByProductText(const QByteArray &text);
    // The keys of the "delete" group, as they stand in the list.
    const QStringList &deletedPaths() const { return deleted; }

    int getSize() const;
    bool get(int index, ProductFileEntry *entry) const;
    bool get(int index, QString *directory, QString *fileName, QString *checksum,
             unsigned long long *fileSize) const;
    // What the entry puts into the installation: unpacked for a packed one.
    unsigned long long installedSize(int index) const;
    // The name the entry is installed under (the unpacked one for a packed
    // entry), without the copy of every field that get() makes.
    const QString &installedName(int index) const;
    // The checksum of what the entry puts into the installation.
    QString installedChecksum(int index) const;
    unsigned int getFlags(int index) const;
    void setFlags(int index, unsigned int flags);
    void resetFlags(unsigned int mask);

    unsigned long long totalSize = 0;

protected:
    // A session holds a list of 100,000 entries for its whole run, so an
    // entry is kept small: an MD5 text as its 16 bytes, the directory once
    // per group, the fields that only packed entries have apart.
    struct Checksum {
        std::array<unsigned char, 16> digest{};
        int text = -1; // in otherChecksums when the field is no MD5 text
    };
    struct Stored {
        QString fileName;
        unsigned long long fileSize = 0;
        Checksum checksum;
        unsigned int flags = 0;
        int directory = 0; // in directories
        int packed = -1;   // in packedParts; -1 for a plain entry
    };
    struct PackedPart {
        QString unpackedFileName;
        unsigned long long unpackedSize = 0;
        Checksum unpackedChecksum;
    };

    QVector<Stored> files;

private:
    // False for a value that makes the list malformed.
    bool addEntry(int directory, const QString &key, QStringView value);
    Checksum storeChecksum(QStringView text);
    QString checksumText(const Checksum &checksum) const;

    QStringList directories;
    QVector<PackedPart> packedParts;
    QStringList otherChecksums;
    QStringList deleted;
};
