#pragma once

#include "download/productdownloadsession.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

// One published file of a test product; packed files are gzip data on the
// mirror and `content` unpacked under `unpackedName` when installed.
struct ProductFile {
    QString directory;
    QString fileName;
    QByteArray content;
    QString unpackedName; // empty: a plain file

    QString publishedPath() const { return directory + "/" + fileName; }
    QString installedPath() const { return unpackedName.isEmpty() ? fileName : unpackedName; }
};

// A product version as published on a mirror: the list and its files.
class TestProduct
{
public:
    void addPlain(const QString &directory, const QString &fileName, const QByteArray &content);
    void addPacked(const QString &directory, const QString &fileName, const QByteArray &content,
                   const QString &unpackedName);

    const QList<ProductFile> &files() const { return entries; }
    // The published (gzip for packed entries) bytes and their list line.
    QByteArray publishedBytes(const ProductFile &file) const;
    QByteArray listText() const;

    // Writes root/version/<clientType>.ini and every file below root/version.
    // withList false leaves the list out (a mirror that lacks it).
    bool publish(const QString &root, const QString &version, const QString &clientType,
                 bool withList = true) const;

private:
    QList<ProductFile> entries;
};

QByteArray gzipBytes(const QByteArray &data);
QString md5Hex(const QByteArray &data);
bool writeBytes(const QString &path, const QByteArray &data);
QByteArray readBytes(const QString &path);
// Benchmarks: aria2c with `options` on an input file of `input` in an empty
// work directory, into work/dl, without the environment's proxies; seconds,
// or -1 when it fails. The work directory is removed after a run that worked.
double timeAria(const QString &work, const QByteArray &input, const QStringList &options);
// Deterministic pseudo-random bytes.
QByteArray patternBytes(int size, quint32 seed);

// Runs one session and records what it reports.
class SessionProbe : public QObject
{
    Q_OBJECT

public:
    // The defaults of mirrors.ini: a test that sends a stream to a dead
    // mirror again waits out the pauses there.
    struct Mirror {
        QString url;
        int retries = 5;
        int timeout = 15;
    };

    // dir holds mirrors.ini, update.ini, the installation and download dirs.
    explicit SessionProbe(const QString &dir);
    ~SessionProbe() override;

    QString installDir() const { return base + "/install"; }
    QString downloadDir() const { return base + "/download"; }

    void setMirrors(const QList<Mirror> &mirrorList);
    void setUpdateIni(const QByteArray &text);
    // Creates the session and starts it; false when initialize failed.
    bool start(const QString &version, const QString &clientType = "client_linux_amd64");
    // Waits for an ending signal, then a little longer for stray reports.
    bool waitForEnd(int timeoutMs);

    ProductDownloadSession *session() const { return current.data(); }
    QPointer<ProductDownloadSession> current;
    bool deleteOnEnd = false;
    // Checks that files go out in list order. A file given back after an
    // error goes out again later, after later files: it keeps its place.
    bool checkOrder = false;
    // A stream reported an error: files may have moved between mirrors.
    bool faultSeen = false;
    // Keeps the log lines and progress values (off for very long runs).
    bool record = true;

    QStringList log;
    QList<quint64> progress;
    quint64 lastTotal = 0;
    int finished = 0;
    int cancelled = 0;
    // Offences against the session's rules seen while it ran.
    QStringList violations;

signals:
    void ended();

private:
    void checkHandOutOrder();
    void checkProgress(quint64 done, quint64 total);

    QString base;
    // Entries seen handed out or found on disk, by index.
    QList<bool> everMarked;
};
