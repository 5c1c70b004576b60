/*
 * Holds the entries parsed from a product ini and hands out copies by index, next to the sum of
 * their file sizes.
 */
#pragma once

#include "session/productfileentry.h"

#include <QString>
#include <QVector>

class QSettings;

// The product file list, read from a product ini.
class ProductFileList
{
public:
    virtual ~ProductFileList() = default;

    bool initializeByProductIni(const QString &path);
    // A second call appends to files and adds to totalSize instead of starting over.
    bool initializeByProductIni(QSettings *settings);

    int getSize() const;
    bool get(int index, ProductFileEntry *entry) const;
    bool get(int index, QString *directory, QString *fileName, QString *checksum,
             unsigned long long *fileSize) const;
    unsigned int getFlags(int index) const;
    void setFlags(int index, unsigned int flags);
    void resetFlags(unsigned int mask);

    unsigned long long totalSize = 0;

protected:
    QVector<ProductFileEntry> files;
};
