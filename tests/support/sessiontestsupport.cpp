/*
 * Provides what a download session test needs: a product tree to serve, a probe around the
 * session, and an aria2c run to time against. TestProduct collects files and publishes them with a
 * matching list. SessionProbe writes the ini files, starts a ProductDownloadSession on them and
 * listens to its signals, noting each broken rule in violations. The ini files are handed over by
 * path, so they have to be written before start; waitForEnd follows it.
 */
#include "tests/support/sessiontestsupport.h"

#include "download/markedfilelist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>

#include <zlib.h>

// An empty result means failure. It cannot be mistaken for packed empty data, which still has a
// gzip header and trailer.
QByteArray gzipBytes(const QByteArray &data)
{
    z_stream z{};
    // windowBits 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(static_cast<int>(deflateBound(&z, static_cast<uLong>(data.size()))) + 64,
                   Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto used = static_cast<int>(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return QByteArray();
    out.resize(used);
    return out;
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A short write counts as failure. Empty data succeeds and leaves an empty file, since 0 bytes
// written equals its size.
bool writeBytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A file that cannot be opened and an empty file both give an empty array.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the seconds aria2c took, or -1 when it did not start, ran longer than an hour or ended
// with an error. The work directory is removed after a success but stays after a failure.
double timeAria(const QString &work, const QByteArray &input, const QStringList &options)
{
    // Files from an earlier run would otherwise be found by the integrity check and not fetched
    // again, which would spoil the time.
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    writeBytes(work + "/input.txt", input);
    QProcess aria;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both spellings go, such as http_proxy and HTTP_PROXY, so the transfer is not sent through a
    // proxy set in the environment.
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy"}) {
        env.remove(name);
        env.remove(QString(name).toUpper());
    }
    aria.setProcessEnvironment(env);
    aria.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    aria.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    aria.start("aria2c", QStringList{"--no-conf", "-i", work + "/input.txt", "-d", work + "/dl"} +
                             options +
                             QStringList{"--check-integrity=true", "--file-allocation=none",
                                         "--allow-overwrite=true", "--auto-file-renaming=false",
                                         "--console-log-level=error", "--summary-interval=0",
                                         "--download-result=hide"});
    if (!aria.waitForStarted() || !aria.waitForFinished(3600 * 1000) || aria.exitCode() != 0)
        return -1;
    // The time includes the start of the process but not the clean-up below.
    const double seconds = timer.elapsed() / 1000.0;
    QDir(work).removeRecursively();
    return seconds;
}

// The same size and seed give the same bytes, which hardly compress. Each step shifts and mixes a
// 32-bit state and keeps its low byte. Seed 0 starts from x = 1: the shifts give 0x2001, again
// 0x2001, then 0x42021, so the first byte is 0x21. The added 1 matters there, as a state of 0
// would stay 0.
QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// The empty unpacked name is what marks a file as plain; addPacked with an empty name would have
// the same effect.
void TestProduct::addPlain(const QString &directory, const QString &fileName,
                           const QByteArray &content)
{
    entries.append({directory, fileName, content, QString()});
}

void TestProduct::addPacked(const QString &directory, const QString &fileName,
                            const QByteArray &content, const QString &unpackedName)
{
    entries.append({directory, fileName, content, unpackedName});
}

// The list and the published file each get their bytes from a separate call, so both calls must
// agree. They do, because the gzip header carries no time stamp and the same content is packed
// with the same settings.
QByteArray TestProduct::publishedBytes(const ProductFile &file) const
{
    return file.unpackedName.isEmpty() ? file.content : gzipBytes(file.content);
}

QByteArray TestProduct::listText() const
{
    // Groups in order of first appearance; QSettings lists them sorted anyway.
    QStringList groups;
    for (const ProductFile &f : entries) {
        if (!groups.contains(f.directory))
            groups << f.directory;
    }
    QByteArray text;
    // Every group scans all entries, so files of one directory come together even if others were
    // added in between: a/x, b/y, a/z give [a] with x and z, then [b] with y.
    for (const QString &group : groups) {
        text += "[" + group.toUtf8() + "]\n";
        for (const ProductFile &f : entries) {
            if (f.directory != group)
                continue;
            const QByteArray published = publishedBytes(f);
            // A plain file gets checksum::length of the published bytes. A packed one gets three
            // more fields, the checksum, length and name of the unpacked file.
            QByteArray value =
                md5Hex(published).toLatin1() + "::" + QByteArray::number(published.size());
            if (!f.unpackedName.isEmpty()) {
                value += "::" + md5Hex(f.content).toLatin1() +
                         "::" + QByteArray::number(f.content.size()) +
                         "::" + f.unpackedName.toUtf8();
            }
            text += f.fileName.toUtf8() + "=" + value + "\n";
        }
    }
    return text;
}

// Without the list, only the files are written. The first failure ends the call and leaves in
// place what was written before it.
bool TestProduct::publish(const QString &root, const QString &version, const QString &clientType,
                          bool withList) const
{
    const QString base = root + "/" + version;
    if (!QDir().mkpath(base))
        return false;
    if (withList && !writeBytes(base + "/" + clientType + ".ini", listText()))
        return false;
    for (const ProductFile &f : entries) {
        if (!writeBytes(base + "/" + f.publishedPath(), publishedBytes(f)))
            return false;
    }
    return true;
}

SessionProbe::SessionProbe(const QString &dir) : base(dir)
{
    QDir().mkpath(installDir());
    QDir().mkpath(downloadDir());
}

SessionProbe::~SessionProbe()
{
    delete current.data();
}

// The array entries count from 1, as QSettings expects, while the section names count from 0. Two
// mirrors give 1\mirror=m0 and 2\mirror=m1, followed by the sections [m0] and [m1].
void SessionProbe::setMirrors(const QList<Mirror> &mirrorList)
{
    QByteArray text = "[mirrors]\nsize=" + QByteArray::number(mirrorList.size()) + "\n";
    for (int i = 0; i < mirrorList.size(); ++i)
        text += QByteArray::number(i + 1) + "\\mirror=m" + QByteArray::number(i) + "\n";
    for (int i = 0; i < mirrorList.size(); ++i) {
        text += "[m" + QByteArray::number(i) + "]\nurl=" + mirrorList[i].url.toUtf8() +
                "\nretries=" + QByteArray::number(mirrorList[i].retries) +
                "\ntimeout=" + QByteArray::number(mirrorList[i].timeout) + "\n";
    }
    writeBytes(base + "/mirrors.ini", text);
}

void SessionProbe::setUpdateIni(const QByteArray &text)
{
    writeBytes(base + "/update.ini", text);
}

// All signals are connected before initialize, so whatever it reports is already seen by the
// probe. When it returns false the update is not started.
bool SessionProbe::start(const QString &version, const QString &clientType)
{
    ProductDownloadSession::InitialParameters p;
    p.clientType = clientType;
    p.version = version;
    p.mirrorsIniPath = base + "/mirrors.ini";
    p.updateIniPath = base + "/update.ini";
    p.downloadDirectory = downloadDir();
    p.defaultStreamCount = 4;

    auto *session = new ProductDownloadSession(installDir());
    current = session;
    connect(session, &ProductDownloadSession::message, this, [this](const QString &text) {
        if (record)
            log << text;
        // Matches lines such as "Stream 2 got error 5". Once set, faultSeen is not cleared here by
        // later messages without a fault.
        static const QRegularExpression fault("^Stream \\d+ (got error|reported error:) ");
        faultSeen = faultSeen || fault.match(text).hasMatch();
        checkHandOutOrder();
    });
    connect(session, &ProductDownloadSession::progressCount, this,
            [this](quint64 done, quint64 total) { checkProgress(done, total); });
    // Shared by the three ending signals, of which exactly one may come; failed counts as
    // cancelled. The session is deleted later because it is still emitting its signal. ended is
    // emitted last, so a waiting loop wakes to counters that are already up to date.
    auto ending = [this](bool cancel) {
        if (finished + cancelled > 0)
            violations << "a second ending signal";
        ++(cancel ? cancelled : finished);
        if (deleteOnEnd)
            current->deleteLater();
        emit ended();
    };
    connect(session, &ProductDownloadSession::downloadFinished, this, [ending] { ending(false); });
    connect(session, &ProductDownloadSession::failed, this, [ending] { ending(true); });
    connect(session, &ProductDownloadSession::cancelled, this, [ending] { ending(true); });
    if (!session->initialize(p))
        return false;
    session->startUpdate();
    return true;
}

namespace
{
// Runs the event loop for up to ms, or until `until` is emitted. Unlike
// QTest::qWait it never sleeps between events, which would slow every
// transfer down.
template <typename Signal> void spin(int ms, const SessionProbe *probe, Signal until)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A null signal leaves the timer as the only way out, which makes the call a plain wait.
    if (until)
        QObject::connect(probe, until, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}

// The marks are written from the check on.
bool hasMarks(ProductDownloadSession::Phase phase)
{
    return phase == ProductDownloadSession::Phase::Checking ||
           phase == ProductDownloadSession::Phase::Downloading;
}
} // namespace

bool SessionProbe::waitForEnd(int timeoutMs)
{
    // An end that came already, perhaps during start, is not waited for: its signal has passed,
    // and the loop would run to the time-out.
    if (finished + cancelled == 0)
        spin(timeoutMs, this, &SessionProbe::ended);
    if (finished + cancelled == 0)
        return false;
    // Let late stream reports arrive: none of them may change the outcome.
    spin(150, this, static_cast<void (SessionProbe::*)()>(nullptr));
    return true;
}

void SessionProbe::checkHandOutOrder()
{
    // Files go out in list order: the entries ever handed out or found on
    // disk form an unbroken run from index 0. A given-back file stays in
    // that run, since it was handed out before the files after it. The
    // session logs each error before it gives the file back, so the check
    // run by that line still sees the file marked.
    const ProductDownloadSession *session = current.data();
    if (!checkOrder || !session || !hasMarks(session->phase()))
        return;
    const MarkedFileList &state = session->fileMarks();
    // Sizes the history on first use, and starts it over when the list has a different length.
    if (everMarked.size() != state.getSize())
        everMarked = QList<bool>(state.getSize(), false);
    bool gap = false;
    for (int i = 0; i < state.getSize(); ++i) {
        // Once true, an entry stays true. If files 0 to 2 went out and file 1 is given back, its
        // flags may be 0 again but no gap opens.
        everMarked[i] = everMarked[i] || state.getFlags(i) != 0;
        // With entries 0, 1 and 3 marked, the gap opens at 2 and file 3 is reported. Only the
        // first such file is noted per check.
        if (everMarked[i] && gap) {
            violations << QString("file %1 handed out before an earlier one").arg(i);
            return;
        }
        gap = gap || !everMarked[i];
    }
}

// The limits apply only while the marks are valid; in other phases the numbers are just stored.
// Progress may equal either limit: with downloadedSize 100 and total 500, both 100 and 500 pass,
// while 99 and 501 are violations.
void SessionProbe::checkProgress(quint64 done, quint64 total)
{
    const ProductDownloadSession *session = current.data();
    if (session && hasMarks(session->phase())) {
        if (done < session->fileMarks().downloadedSize)
            violations << QString("progress %1 below downloadedSize").arg(done);
        if (done > total)
            violations << QString("progress %1 above total %2").arg(done).arg(total);
    }
    if (record)
        progress << done;
    lastTotal = total;
}
