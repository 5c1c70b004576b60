#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

// The index of the deltas a version offers beside its product list:
// <version>/<clientType>.deltas.ini, a QSettings array "deltas" of which each
// element turns one earlier installed content (base) of a path into the new
// one. The product list does not mention it, so updaters that know nothing of
// deltas read the version as before.
class DeltaIndex
{
public:
    struct Delta {
        QString path;    // installed path of the new version's file, '/'-separated
        QString base;    // MD5 of the old installed content the delta applies to
        QString file;    // the delta, relative to the version's directory
        qint64 size = 0; // bytes of the delta file
        QString md5;     // MD5 of the delta file
        QString target;  // MD5 of the new installed content
        qint64 targetSize = 0;
        int window = 0; // zstd windowLog the delta was made with
    };

    // What a reader takes in at most; the index comes from a mirror.
    static constexpr qint64 maxIndexBytes = 1 << 20;
    static constexpr int maxDeltas = 1000000;
    static constexpr int minWindow = 10;
    static constexpr int maxWindow = 31;

    static QString indexFileName(const QString &clientType);
    // "deltas/<oldVersion>/<installedPath>.zst"
    static QString deltaFileName(const QString &oldVersion, const QString &installedPath);
    // Confined paths, lowercase hex MD5s, sizes the window covers.
    static bool isValid(const Delta &delta);

    // False when the file is missing, too large or no ini; an element that is
    // not valid, or names a (path, base) already given, is skipped.
    bool read(const QString &iniPath, QString *error = nullptr);
    bool write(const QString &iniPath, QString *error = nullptr) const;

    // Adds a valid delta unless one for its (path, base) is there already.
    bool add(const Delta &delta);
    const Delta *find(const QString &path, const QString &base) const;
    const QVector<Delta> &deltas() const { return list; }
    int skipped() const { return skippedCount; }

private:
    QVector<Delta> list;
    QHash<QPair<QString, QString>, int> byPathAndBase;
    int skippedCount = 0;
};
