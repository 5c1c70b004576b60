// Download streams against real servers on 127.0.0.1 and the scripted fault
// server: retries, failed checks, local failures, resuming, faulty mirrors.
#include "tests/transfer/streamfixture.h"

#include "tests/fixtures/ftpproxy.h"
#include "tests/fixtures/squidproxy.h"

#include "transfer/curlconnection.h"
#include "transfer/filemd5.h"
#include "transfer/httpdownloadstream.h"
#include "transfer/resumevalidator.h"

#include <QMetaEnum>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>

// The tests share one pattern: open a Probe on a mirror, ask its stream for a file, wait for the
// end of that file, then compare the events recorded in p.rec with the files on disk and the
// server's log. The servers run for the whole class, so requests are counted either by a path of
// the row's own or from a mark taken in the log beforehand.
class TestStreamRecovery : public QObject, private StreamFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startServers(); }

    void cleanupTestCase() { stopServers(); }

    // retries and timeout 0: failures then success, or the end of the file.
    void retries_data()
    {
        // Counts attempts in all, not repeats after the first: 3 tries with 2 failures make 3
        // requests and succeed, with 3 failures they are used up. 0 behaves like 1, with a single
        // request.
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("requests");
        QTest::addRow("3 tries, 2 failures") << 3 << 2 << true << 3;
        QTest::addRow("3 tries, 3 failures") << 3 << 3 << false << 3;
        QTest::addRow("1 try") << 1 << 1 << false << 1;
        QTest::addRow("0 tries") << 0 << 1 << false << 1;
    }

    void retries()
    {
        QFETCH(int, retries);
        QFETCH(int, failures);
        QFETCH(bool, succeeds);
        QFETCH(int, requests);
        QTemporaryDir local;
        Probe p;
        // The closing 0 is the pause before a repeat, in seconds; it shows up in the message text
        // and keeps the rows fast.
        QVERIFY(open(p, local.path(), QUrl(faults->baseUrl()), QString(), retries, 0));
        // The path tells the fault server how many requests to fail. Two rows use one failure
        // each, so key() is what keeps their requests apart in the count at the end.
        const QString path = QStringLiteral("fail/%1/%2/").arg(key()).arg(failures) + small.path;
        p.stream->getFile(path, small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        QStringList messages;
        for (const QString &e : p.rec->events)
            if (e.startsWith(QLatin1String("message ")))
                messages << e.mid(8);
        QStringList expected;
        // Each repeat brings two messages, and attempts are numbered from 2: three requests give
        // four texts, a single request gives none.
        for (int a = 2; a <= requests; ++a)
            expected << QStringLiteral("Download error. Timeout 0 seconds to repeat.")
                     << QStringLiteral("Download attempt %1").arg(a);
        QCOMPARE(messages, expected);
        if (succeeds) {
            QVERIFY(p.rec->has(QStringLiteral("finished")));
            QCOMPARE(fileMd5(local.filePath(path)), small.md5);
        } else {
            QCOMPARE(p.rec->first(QStringLiteral("error")),
                     QStringLiteral(
                         "error RequestFailed ERROR: The server replied with HTTP status 500"));
            QVERIFY(!QFile::exists(local.filePath(path)));
        }
        // Running out of tries ends the file but not the stream, which is ready for another
        // getFile().
        QCOMPARE(p.stream->getState(), StreamState::Connected);
        QCOMPARE(faults->requestLines().filter(path).size(), requests);
    }

    // A file that fails its check is removed and the stream takes the next.
    void checksLeaveStreamUsable()
    {
        QTemporaryDir top;
        // A placeholder in the local path stays as it is in the texts.
        const QDir local(top.filePath(QStringLiteral("100%2 off")));
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(web->baseUrl() + QStringLiteral("v3/"))));
        // The checksum is right and the length one too large, so that the length is the sole
        // reason to fail.
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size + 1);
        QVERIFY(waitForFileEnd(p));
        QCOMPARE(p.rec->first(QStringLiteral("error")),
                 QStringLiteral("error WrongLength ERROR: Wrong length of ") +
                     local.filePath(QStringLiteral("small.bin")) +
                     QStringLiteral(" (5000 while required 5001)"));
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("small.bin"))));
        QCOMPARE(p.stream->getState(), StreamState::Connected);

        p.rec->clear();
        // Here the length fits and the checksum belongs to another file, which leaves the checksum
        // check to find the fault.
        p.stream->getFile(QStringLiteral("other.bin"), small.md5, other.size);
        QVERIFY(waitForFileEnd(p));
        QCOMPARE(p.rec->first(QStringLiteral("error")),
                 QStringLiteral("error WrongChecksum ERROR: Wrong checksum for %1")
                     .arg(local.filePath(QStringLiteral("other.bin"))));
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("other.bin"))));
        QCOMPARE(p.stream->getState(), StreamState::Connected);

        // Without a checksum nothing is checked (the product ini is fetched so).
        p.rec->clear();
        // The same file that has just been refused: with an empty checksum and size 0 it is
        // accepted and stays on disk.
        p.stream->getFile(QStringLiteral("other.bin"), QString(), 0);
        QVERIFY(waitForFileEnd(p));
        QVERIFY(p.rec->has(QStringLiteral("finished")));
        QCOMPARE(fileMd5(local.filePath(QStringLiteral("other.bin"))), other.md5);

        // cancel() in StreamState::Connected keeps the finished file.
        p.rec->clear();
        p.stream->cancel();
        QCOMPARE(p.rec->events, QStringList{QStringLiteral("state Unconnected")});
        QVERIFY(QFile::exists(local.filePath(QStringLiteral("other.bin"))));
        // And getFile while not connected does nothing at all.
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        // Gives the event loop time to deliver anything that getFile() might have started, so that
        // the unchanged event list means something.
        QTest::qWait(100);
        QCOMPARE(p.rec->events, QStringList{QStringLiteral("state Unconnected")});
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("small.bin"))));
    }

    // A local file that cannot be made ends the file as a local failure,
    // also when the mirror fails the same request (the first one here): the
    // file is created while its request goes out, and no attempt is repeated
    // for it.
    void localFileFailures_data()
    {
        QTest::addColumn<bool>("blockDirectory"); // else the file's own path
        QTest::addColumn<bool>("onRepeat");
        QTest::newRow("file path is a directory") << false << false;
        QTest::newRow("directory path is a file") << true << false;
        // The first attempt fails at the server while the path is still free; the obstacle appears
        // before the second.
        QTest::newRow("file path is a directory on the repeat") << false << true;
    }

    void localFileFailures()
    {
        QFETCH(bool, blockDirectory);
        QFETCH(bool, onRepeat);
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(faults->baseUrl()), QString(), 2, 0));
        // Drops the events of connecting, so that the expected list can begin with the download
        // itself.
        p.rec->clear();
        // The server fails the first request for this path. With the obstacle there from the
        // start, both sides fail at once, and the local failure has to be the one reported.
        const QString path = QStringLiteral("fail/%1/1/").arg(key()) + small.path;
        const QString dest = local.filePath(path);
        const QString directory = QFileInfo(dest).path();
        // Set inside the lambda and verified after the wait, because a QVERIFY in the lambda would
        // return from the lambda and let the test run on.
        bool blocked = false;
        auto block = [&] {
            // Either a plain file stands where the last directory is needed, which takes the
            // parent directory to exist first, or a directory stands at the path of the file
            // itself.
            if (blockDirectory) {
                QFile plain(directory);
                blocked =
                    QDir().mkpath(QFileInfo(directory).path()) && plain.open(QIODevice::WriteOnly);
            } else {
                blocked = QDir().mkpath(dest);
            }
        };
        // The "Download error" message comes between the failed attempt and the next one, so a
        // block made in its handler is in place when the second attempt creates its file.
        if (onRepeat)
            connect(p.stream, &SingleFileDownloadStream::message, p.rec.get(),
                    [&](const QString &text) {
                        if (text.startsWith(QLatin1String("Download error")))
                            block();
                    });
        else
            block();
        p.stream->getFile(path, small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        // A further attempt or a second error after the end would arrive in this time and spoil
        // the exact comparison below.
        QTest::qWait(100);
        QVERIFY(blocked);
        const QString error =
            blockDirectory
                ? QStringLiteral("error LocalFile ERROR: failed creating subdirectory: ") +
                      directory
                : QStringLiteral("error LocalFile ERROR: failed creating ") + dest;
        // The order is part of the check: the stream is back in Connected before the error is
        // reported, so a handler of the error can ask for the next file. A repeat adds a message,
        // a second Downloading and the attempt's number in between.
        QStringList expected{QStringLiteral("state Downloading")};
        if (onRepeat)
            expected << QStringLiteral("message Download error. Timeout 0 seconds to repeat.")
                     << QStringLiteral("state Downloading")
                     << QStringLiteral("message Download attempt 2");
        expected << QStringLiteral("state Connected") << error;
        QCOMPARE(p.rec->withoutProgress(), expected);
        QCOMPARE(p.stream->getState(), StreamState::Connected);
        // The request goes out even when the file cannot be created, hence one request for the
        // immediate block and two for the block on the repeat.
        QCOMPARE(faults->requestLines().filter(path).size(), onRepeat ? 2 : 1);
        // What stands at the path is the blocking directory or nothing, not a partly written file.
        QVERIFY(QFileInfo(dest).isDir() || !QFileInfo::exists(dest));
    }

    // A full disk ends the file with the same kind and text whether the bytes
    // were written at once (small files) or by the stream's worker (large
    // ones), and leaves nothing behind.
    void diskFull_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("disk");
        // Each file is larger than its disk, 900 KiB against 512 KiB and 4 MiB against 2 MiB, so
        // the write fails midway, after some bytes have been stored.
        QTest::newRow("http, written at once") << "http" << qint64(900 * 1024) << "size=512k";
        QTest::newRow("http, written by the worker") << "http" << qint64(4 << 20) << "size=2m";
        QTest::newRow("ftp, written by the worker") << "ftp" << qint64(4 << 20) << "size=2m";
    }

    void diskFull()
    {
        QFETCH(QString, scheme);
        QFETCH(qint64, size);
        QFETCH(QString, disk);
        QTemporaryDir local;
        QVERIFY(local.isValid());
        // The small disk is mounted over the temporary directory. Mounting takes privileges, so a
        // failure skips the row instead of failing it.
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", disk, "tmpfs", local.path()}) != 0)
            QSKIP("mounting a tmpfs needs root");
        // Destroyed before the temporary directory, which is declared earlier, and after the
        // Probe, which is declared later: the stream is gone when the disk is unmounted, and the
        // directory is a plain one again when it is removed. This holds for the early return of a
        // failed check as well.
        struct Unmount {
            QString path;
            ~Unmount() { QProcess::execute("umount", {path}); }
        } unmount{local.path()};
        const TestFile file = addFile(QStringLiteral("v3/full%1.bin").arg(size), size, 7);
        const QString base = scheme == QLatin1String("ftp") ? ftp->baseUrl() : web->baseUrl();
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(base + QStringLiteral("v3/"))));
        p.rec->clear();
        const QString name = QFileInfo(file.path).fileName();
        p.stream->getFile(name, file.md5, file.size);
        QVERIFY(waitForFileEnd(p));
        const QString dest = local.filePath(name);
        // The list is compared whole, so a repeat of the download would show as an extra message
        // and state.
        QCOMPARE(
            p.rec->withoutProgress(),
            QStringList({QStringLiteral("state Downloading"), QStringLiteral("state Connected"),
                         QStringLiteral("error LocalFile ERROR: Failed writing %1: "
                                        "No space left on device")
                             .arg(dest)}));
        QVERIFY(!QFile::exists(dest));
    }

    // A large file that an earlier run left short is continued from its
    // length and checked whole; a server that sends the whole file for a
    // range has it taken whole from its first byte, and a partial file
    // longer than the file starts it over.
    void resumeInsideFile_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("partialPercent");
        QTest::newRow("nginx") << "nginx" << 60;
        QTest::newRow("vsftpd") << "vsftpd" << 60;
        QTest::newRow("server ignores ranges") << "faults" << 60;
        QTest::newRow("partial longer than the file") << "nginx" << 101;
    }

    void resumeInsideFile()
    {
        QFETCH(QString, server);
        QFETCH(int, partialPercent);
        QTemporaryDir local;
        QByteArray whole = readFile(served.filePath(medium.path));
        // For 101 percent left() can give no more than the whole file, so the next step builds
        // that partial from the whole and one percent of extra bytes.
        QByteArray partial = whole.left(medium.size * partialPercent / 100);
        if (partialPercent > 100)
            partial = whole + QByteArray(int(medium.size / 100), 'x');
        const QString dest = local.filePath(QStringLiteral("medium.bin"));
        QVERIFY(writeFile(dest, partial));

        QString base = web->baseUrl();
        if (server == QLatin1String("vsftpd"))
            base = ftp->baseUrl();
        else if (server == QLatin1String("faults"))
            base = faults->baseUrl();
        // Earlier tests fetched from the same servers, so the log's length is noted here and the
        // lines before it are skipped later.
        const int before = server == QLatin1String("nginx")    ? web->accessLogLines().size()
                           : server == QLatin1String("vsftpd") ? ftp->accessLogLines().size()
                                                               : faults->requestLines().size();
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(base + QStringLiteral("v3/"))));
        p.rec->clear();
        p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
        QVERIFY(waitForFileEnd(p));
        QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        QCOMPARE(fileMd5(dest), medium.md5);
        // Progress counts the bytes that were already on disk: a resumed file ends at its full
        // size, not at the size of the rest.
        QCOMPARE(p.rec->lastDone, medium.size);

        // Negative when the partial is longer than the file; that row expects a plain 200 and does
        // not use it.
        const qint64 rest = medium.size - partial.size();
        if (server == QLatin1String("nginx")) {
            const QStringList lines = web->accessLogLines().mid(before).filter("/v3/medium.bin");
            QCOMPARE(lines.size(), 1);
            // With 60 percent on disk, nginx has to log a 206 whose length is the remaining 40
            // percent and whose range starts at the partial's length. The overlong partial must
            // bring a request without a range, logged as "-".
            const QString expected =
                partialPercent > 100
                    ? QStringLiteral("GET /v3/medium.bin 200 %1 range=- ").arg(medium.size)
                    : QStringLiteral("GET /v3/medium.bin 206 %1 range=bytes=%2- ")
                          .arg(rest)
                          .arg(partial.size());
            QVERIFY2(lines[0].startsWith(expected), qPrintable(lines[0]));
        } else if (server == QLatin1String("vsftpd")) {
            // The log line may come after the client has its file, so the count is retried instead
            // of read once.
            QTRY_COMPARE(ftp->accessLogLines().mid(before).size(), 1);
            const QString line = ftp->accessLogLines().mid(before).first().simplified();
            // The eighth field of a vsftpd transfer line is the byte count. simplified() comes
            // first because the date pads a one-digit day with a second space, which would shift
            // the fields.
            QVERIFY2(line.section(' ', 7, 7) == QString::number(rest), qPrintable(line));
        } else {
            // The whole body for the range, stored from the file's start.
            QCOMPARE(faults->requestLines().mid(before).filter("medium.bin").size(), 1);
        }
    }

    // A file that an earlier run left short, while the mirror may have
    // republished it since (other content, another time): it ends right and
    // never as the mirror's failure. Over HTTP the validator noted at the
    // first fetch lets the mirror send a changed file whole at once
    // (If-Range); without one (FTP, a partial of unknown origin) a rest that
    // does not fit costs one whole fetch more from the same mirror.
    void resumeRepublished_data()
    {
        QTest::addColumn<QString>("server");
        // Else the test writes the partial file: it has no validator.
        QTest::addColumn<bool>("killedFetch");
        QTest::addColumn<bool>("republish");
        // The requests of the resumed run, in order: "rest" or "whole".
        QTest::addColumn<QStringList>("requests");
        // "rest" asks from the partial's length on, "whole" from the first byte. With a validator,
        // one request settles it either way. Without one, the rest of the new content is joined to
        // the old start, the result fails its check, and a second request fetches everything.
        QTest::newRow("http unchanged") << "nginx" << true << false << QStringList{"rest"};
        QTest::newRow("http republished") << "nginx" << true << true << QStringList{"whole"};
        QTest::newRow("http without ETag, republished")
            << "nginx-dates" << true << true << QStringList{"whole"};
        QTest::newRow("http no validator, republished")
            << "nginx" << false << true << QStringList{"rest", "whole"};
        QTest::newRow("ftp republished")
            << "vsftpd" << false << true << QStringList{"rest", "whole"};
    }

    void resumeRepublished()
    {
        QFETCH(QString, server);
        QFETCH(bool, killedFetch);
        QFETCH(bool, republish);
        QFETCH(QStringList, requests);
        // A name for each row keeps a file, its partial and its log lines apart from those of the
        // other rows.
        const QString name = QStringLiteral("republished-%1.bin").arg(key());
        const qint64 size = 2 << 20;
        const QString servedPath = served.filePath(QStringLiteral("v3/") + name);
        QString md5 = makeTestFile(servedPath, size, 21);
        QTemporaryDir local;
        const QString dest = local.filePath(name);
        // Only Last-Modified to go by; fast for the first MiB, so that the
        // whole file comes within seconds and a kill still finds it short.
        NginxServer::Options datesOnly;
        // At 256 KiB per second after the first MiB, the second MiB of the 2 MiB file takes about
        // four seconds: long enough to end the first fetch in the middle.
        datesOnly.limitRate = 256 * 1024;
        datesOnly.extraConfig = QStringLiteral("etag off; limit_rate_after 1m;");
        NginxServer dates(served.path(), datesOnly);
        const bool byDate = server == QLatin1String("nginx-dates");
        if (byDate)
            QVERIFY2(dates.start(), qPrintable(dates.errorString()));
        // In the "nginx" rows the killed fetch goes to the slow server and the resumed one to web.
        // nginx makes its ETag from a file's modification time and length, so a validator noted at
        // one server is good at the other.
        NginxServer &resumeWeb = byDate ? dates : *web;
        if (killedFetch) {
            // Ended like a killed run: the stream goes without cancel().
            Probe first;
            QVERIFY(open(first, local.path(),
                         QUrl((byDate ? dates : *slow).baseUrl() + QStringLiteral("v3/"))));
            // The Probe lives in this block alone: once 256 KiB have arrived the block ends, the
            // stream is destroyed in mid-transfer, and the partial file stays.
            first.stream->getFile(name, md5, size);
            QTRY_VERIFY(first.rec->lastDone >= 256 * 1024);
        } else {
            // Exactly the first half, written by the test itself, so there is no validator beside
            // it.
            QVERIFY(writeFile(dest, readFile(servedPath).left(size / 2)));
        }
        // Read from the disk after the stream has gone, since more bytes than the last reported
        // progress may have been stored.
        const qint64 partial = QFileInfo(dest).size();
        QVERIFY(partial > 0 && partial < size);
        // A validator exists just when a stream made the partial. An ETag starts with a quotation
        // mark; a Last-Modified date, all that the "nginx-dates" server offers, ends in GMT.
        const QByteArray validator = ResumeValidator::read(dest);
        QCOMPARE(!validator.isEmpty(), killedFetch);
        QVERIFY2(byDate ? validator.endsWith(" GMT")
                        : validator.isEmpty() || validator.startsWith('"'),
                 validator.constData());
        if (republish) {
            // Another seed gives other bytes of the same length, so the length cannot reveal the
            // change.
            md5 = makeTestFile(servedPath, size, 22);
            QFile touched(servedPath);
            QVERIFY(touched.open(QIODevice::ReadWrite));
            // Both validators know the time by whole seconds. A file rewritten within the second
            // of its first version would look unchanged, so its time is moved back a day.
            QVERIFY(touched.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1),
                                        QFileDevice::FileModificationTime));
        }

        const bool overFtp = server == QLatin1String("vsftpd");
        // The killed request is logged once nginx has seen the connection go.
        if (byDate)
            QTRY_COMPARE(dates.accessLogLines().filter(name).size(), 1);
        // Taken after the killed request has been logged, or that line would count as one of the
        // resumed run's. The other killed fetches went to a different server than the one counted
        // here.
        const int before =
            overFtp ? ftp->accessLogLines().size() : resumeWeb.accessLogLines().size();
        Probe p;
        QVERIFY(
            open(p, local.path(),
                 QUrl((overFtp ? ftp->baseUrl() : resumeWeb.baseUrl()) + QStringLiteral("v3/"))));
        p.rec->clear();
        p.stream->getFile(name, md5, size);
        QVERIFY(waitForFileEnd(p));
        QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        // The extra whole fetch is not shown as a failed attempt: neither an error nor a repeat
        // message may appear.
        QVERIFY2(!p.rec->has(QStringLiteral("error")) && !p.rec->has(QStringLiteral("message")),
                 qPrintable(p.rec->events.join('\n')));
        QCOMPARE(fileMd5(dest), md5);
        QCOMPARE(p.rec->lastDone, size);
        // A finished file keeps no validator, so a later run cannot take it for a partial one.
        QVERIFY(ResumeValidator::read(dest).isEmpty());

        // nginx: "STATUS BYTES"; vsftpd: the bytes sent.
        const QString whole = overFtp ? QString::number(size) : QStringLiteral("200 %1").arg(size);
        // For a partial of 1 MiB the rest is "206 1048576" and the whole "200 2097152" at nginx;
        // vsftpd logs the bare byte counts.
        const QString rest = overFtp ? QString::number(size - partial)
                                     : QStringLiteral("206 %1").arg(size - partial);
        QStringList sent;
        if (overFtp)
            QTRY_COMPARE(ftp->accessLogLines().mid(before).size(), requests.size());
        const QStringList lines = overFtp ? ftp->accessLogLines().mid(before)
                                          : resumeWeb.accessLogLines().mid(before).filter(name);
        for (const QString &line : lines) {
            const QString amount =
                overFtp ? line.simplified().section(' ', 7, 7) : line.section(' ', 2, 3);
            // An amount that fits neither is kept as it stands, so that a failed comparison shows
            // what was really sent.
            sent << (amount == whole  ? QStringLiteral("whole")
                     : amount == rest ? QStringLiteral("rest")
                                      : amount);
        }
        QCOMPARE(sent, requests);
    }

    // What misbehaving mirrors end as, each within a few seconds.
    void faultsEnd_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("withChecksum");
        // Any other number is a StreamError value, turned into the name of its key when the error
        // text is compared.
        QTest::addColumn<int>("kind"); // 0: finished
        QTest::addColumn<QString>("text");
        const QString f = small.path;
        auto fault = [&](const QString &p) { return faults->url(p); };
        QTest::addRow("stall") << fault("stall/" + f) << true << 4 << "too slow";
        QTest::addRow("stall after headers") << fault("stallbody/" + f) << true << 4 << "too slow";
        QTest::addRow("drip") << fault("drip/" + f) << true << 4 << "too slow";
        QTest::addRow("half body") << fault("half/" + f) << true << 4 << "ERROR: ";
        QTest::addRow("short body") << fault("short/100/" + f) << true << 4 << "ERROR: ";
        QTest::addRow("reset") << fault("reset/" + f) << true << 4 << "ERROR: ";
        // The server does not end this body, so the row passes only if the stream gives up by
        // itself once the length is wrong.
        QTest::addRow("endless body")
            << fault("endless/" + f) << true << 2 << "while required 5000";
        QTest::addRow("longer body")
            << fault("long/300000/" + f) << true << 2 << "while required 5000";
        // Without a checksum the size is passed as 0 too, so there is nothing to measure the
        // surplus against and the file counts as finished.
        QTest::addRow("longer body, no checksum") << fault("long/1000/" + f) << false << 0 << "";
        QTest::addRow("404") << fault("status/404/" + f) << true << 4 << "HTTP status 404";
        QTest::addRow("404, no checksum")
            << fault("status/404/" + f) << false << 4 << "HTTP status 404";
        QTest::addRow("500") << fault("status/500/" + f) << true << 4 << "HTTP status 500";
        QTest::addRow("redirect") << fault(QStringLiteral("redir/http/%1/").arg(web->port()) + f)
                                  << true << 0 << "";
        QTest::addRow("redirect loop") << fault("loop/" + f) << true << 4 << "redirect";
        // A redirect between http addresses is followed, as in the row above; one that leaves http
        // for ftp ends the file as an error.
        QTest::addRow("redirect to ftp")
            << fault(QStringLiteral("redir/ftp/%1/").arg(ftp->port()) + f) << true << 4
            << "ERROR: ";
        QTest::addRow("https to http") << secure->baseUrl() + "down.bin" << true << 4
                                       << "Refused to follow a redirect from https to http://";
    }

    void faultsEnd()
    {
        QFETCH(QString, url);
        QFETCH(bool, withChecksum);
        QFETCH(int, kind);
        QFETCH(QString, text);
        // The mirror is the URL's directory, the file its last segment.
        const int cut = url.lastIndexOf(QLatin1Char('/')) + 1;
        // For a URL ending in "/down.bin" the mirror is everything up to and including the slash,
        // and the file is "down.bin". The fault's own path segments thus become part of the
        // mirror.
        const QUrl mirror(url.left(cut));
        const QString name = url.mid(cut);

        QTemporaryDir local;
        Probe p;
        TransferSettings quick;
        // Stalled and dripping rows end through this time-out; at two seconds it stays well below
        // the ten allowed for a row.
        quick.stallTimeout = 2;
        // A single try, so that the first fault is the one reported and no repeats add to the
        // time.
        QVERIFY(open(p, local.path(), mirror, QString(), 1, 0, quick));
        QElapsedTimer clock;
        clock.start();
        p.stream->getFile(name, withChecksum ? small.md5 : QString(),
                          withChecksum ? small.size : 0);
        QVERIFY2(waitForFileEnd(p), qPrintable(p.rec->events.join('\n')));
        QVERIFY(clock.elapsed() < 10000);
        if (kind == 0) {
            QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        } else {
            const QString error = p.rec->first(QStringLiteral("error"));
            // The space after the key makes the whole name match, not just its beginning.
            QVERIFY2(
                error.startsWith(
                    QStringLiteral("error %1 ")
                        .arg(QLatin1String(QMetaEnum::fromType<StreamError>().valueToKey(kind)))),
                qPrintable(error));
            QVERIFY2(error.contains(text), qPrintable(error));
            QVERIFY(!QFile::exists(p.stream->getDestFilePath()));
        }
        // Whatever the mirror did, the stream has to be ready for another file.
        QCOMPARE(p.stream->getState(), StreamState::Connected);
    }
};

QTEST_GUILESS_MAIN(TestStreamRecovery)
#include "tst_streamrecovery.moc"
