#pragma once

#include "core/deltaindex.h"
#include "tools/deltabatch.h"
#include "tools/publishrecord.h"
#include "tools/sourcefilepublisher.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// Turns the directory tree of one client version into what a mirror serves:
// <out>/<version>/<clientType>.ini and the published files below
// <out>/<version>/<group>/. The new version appears under its final name only
// once it is complete, so a mirror never serves half of it. With earlier
// versions given, <out>/<version>/<clientType>.deltas.ini and deltas/ offer
// zstd deltas from their contents (see DeltaIndex).
class MinisignSecretKey;

class ProductPublisher
{
public:
    struct Options {
        QString tree;
        QString out;
        QString version;
        QString clientType;
        QString group = QStringLiteral("files");
        // Product inis of earlier versions; none for no deletions. The first
        // one that lists a file offers its published bytes for reuse.
        QStringList previousInis;
        QStringList packSuffixes;
        qint64 packMinSize = -1; // pack files at least this long; -1 for no size rule
        bool replace = false;    // replace an existing <out>/<version>
        bool deltas = true;      // zstd deltas from the previous versions' contents
        bool progress = true;
        int jobs = 1; // files packed and hashed at the same time
        // Signs <clientType>.ini into <clientType>.ini.minisig; not owned, none for unsigned.
        const MinisignSecretKey *signingKey = nullptr;
        QDateTime signatureExpires; // invalid for a signature that does not expire
    };

    explicit ProductPublisher(const Options &options);

    // Returns false when the tree or the arguments were refused or writing
    // failed; errors() then says why, and nothing is left under <out>.
    bool publish();

    const QStringList &errors() const { return failures; }
    // Things worth telling after a successful run.
    const QStringList &warnings() const { return notes; }
    QString summary() const;

private:
    struct Entry {
        QString installedPath; // below the installation directory
        QString key;           // below the group: installedPath, plus ".gz" when packed
        qint64 sourceSize = 0;
        bool packed = false;
        QString checksum;
        qint64 fileSize = 0;
        QString unpackedChecksum;
        qint64 unpackedSize = 0;
        bool reused = false;
        int deltas = 0;
        qint64 deltaBytes = 0;
        PublishRecord::SourceState source; // as it was read
    };
    bool checkArguments();
    bool readPrevious(const QString &iniPath, QStringList *installedPaths);
    PublishRecord recordOfEntries() const;
    void keepRecord(const PublishRecord &record, const QByteArray &lines);
    void noteOwnFiles();
    bool planEntries();
    bool shouldPack(const QString &relativePath, qint64 size) const;
    DeltaBatch::Target deltaTarget(int entry) const;
    bool writeFiles(const QString &staging, DeltaBatch *deltas);
    bool writeDeltas(const QString &staging, DeltaBatch *deltas);
    bool writeProductIni(const QString &iniPath);
    bool signProductIni(const QString &iniPath);
    bool fail(const QString &text);

    Options options;
    QString targetDirectory;
    QString treeRoot;
    QVector<Entry> entries;
    QHash<QString, SourceFilePublisher::Previous> previousFiles; // by installed path
    QHash<QString, QVector<DeltaBatch::Base>> deltaBases;        // by installed path
    QStringList deltaVersions;
    DeltaIndex deltaIndex;
    QStringList deleted;
    QByteArray listText;   // the product list as written
    timespec started = {}; // on the output's file system clock, before any source is read
    QStringList failures;
    QStringList notes;
};
