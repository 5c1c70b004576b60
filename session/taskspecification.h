/*
 * Keeps a product ini's entries in file order by group and key, read by index, with flags that
 * callers may change per entry.
 */
#pragma once

#include "session/filespecification.h"

#include <QString>
#include <QVector>

class QSettings;

// The product file list, read from a product ini.
class TaskSpecification
{
public:
    virtual ~TaskSpecification() = default;

    bool initializeByProductIni(const QString &path);
    bool initializeByProductIni(QSettings *settings);

    int getSize() const;
    bool get(int index, FileSpecification *entry) const;
    // Null output pointers are skipped; an index out of range returns false and writes nothing.
    bool get(int index, QString *directory, QString *fileName, QString *checksum,
             unsigned long long *fileSize) const;
    unsigned int getFlags(int index) const;
    void setFlags(int index, unsigned int flags);
    void resetFlags(unsigned int mask);

    unsigned long long totalSize = 0;

protected:
    QVector<FileSpecification> files;
};
