// The servers on 127.0.0.1, served files and stream helpers of the
// download stream tests.
#pragma once

#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/transfer/streamrecorder.h"

#include "transfer/downloadstreamfactory.h"
#include "transfer/singlefiledownloadstream.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Started once by each test executable, in its initTestCase.
class StreamFixture
{
protected:
    static constexpr int waitMs = 20000;

    // `md5` is the checksum of the content as generated, which tests can pass to a stream or
    // compare with. It is empty when the file could not be made.
    struct TestFile {
        QString path; // below the served root
        qint64 size = 0;
        QString md5;
    };

    // Owns a stream made by the factory and what it records.
    struct Probe {
        // Deleted in the destructor body, before `rec` is destroyed, so the recorder outlives the
        // stream it listens to.
        SingleFileDownloadStream *stream = nullptr;
        std::unique_ptr<StreamRecorder> rec;
        ~Probe() { delete stream; }
    };

    // Declared before the servers, and members are destroyed in reverse order, so the directory
    // and the CA are still there when the servers go.
    QTemporaryDir served;
    TestFile small, other, large, medium;
    TestCa ca;
    std::unique_ptr<NginxServer> web, secure, slow;
    std::unique_ptr<VsftpdServer> ftp;
    std::unique_ptr<FaultServer> faults;
    int keySerial = 0;

    // The same size and seed are meant for the generator, so files that must differ need different
    // seeds.
    TestFile addFile(const QString &path, qint64 size, quint32 seed)
    {
        TestFile f{path, size, makeTestFile(served.filePath(path), size, seed)};
        return f;
    }

    // A stream for url, connected to the mirror (initiateConnection done and
    // connected() seen), or null with a failure recorded by QTest.
    bool open(Probe &p, const QString &localRoot, const QUrl &url, const QString &proxy = {},
              int retries = 1, int timeout = 0, TransferSettings settings = {})
    {
        if (!adjustDownloadStream(&p.stream, url, localRoot))
            return false;
        // Attached before the connection is started, so that the recorder sees its outcome even if
        // it comes at once.
        p.rec = std::make_unique<StreamRecorder>(p.stream);
        // The HTTPS server's certificate comes from the test CA, so that CA is the default here. A
        // caller who sets a bundle keeps it.
        if (settings.caBundle.isEmpty())
            settings.caBundle = ca.caBundlePath();
        p.stream->setTransferSettings(settings);
        p.stream->initiateConnection(url, proxy, retries, timeout);
        // Waits for either outcome, so a refused connection returns at once and not after 20
        // seconds. The second check then turns both "failed" and a timeout into false.
        return QTest::qWaitFor(
                   [&] {
                       return p.rec->has(QStringLiteral("connected")) ||
                              p.rec->has(QStringLiteral("failed"));
                   },
                   waitMs) &&
               p.rec->has(QStringLiteral("connected"));
    }

    // True means only that the file has ended, with success or with an error; the caller has to
    // look in the recorder for which. False means that neither came in time.
    static bool waitForFileEnd(Probe &p)
    {
        return QTest::qWaitFor(
            [&] {
                return p.rec->has(QStringLiteral("finished")) ||
                       p.rec->has(QStringLiteral("error"));
            },
            waitMs);
    }

    // Counts up from k1, so no key is handed out twice within one fixture.
    QString key() { return QStringLiteral("k%1").arg(++keySerial); }

    // A file that cannot be opened and an empty file both give an empty array.
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static bool writeFile(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }

    // The order matters: the files and the CA come first, and `web` must be running before
    // `secure` is configured, because the redirect contains its address. A failed check returns
    // from here and leaves the later servers null.
    void startServers()
    {
        QVERIFY(served.isValid());
        small = addFile(QStringLiteral("v3/small.bin"), 5000, 1);
        other = addFile(QStringLiteral("v3/other.bin"), 7001, 2);
        medium = addFile(QStringLiteral("v3/medium.bin"), 4 << 20, 3);
        large = addFile(QStringLiteral("v3/sub/deeper/large.bin"), 100 << 20, 4);
        QVERIFY(!large.md5.isEmpty());
        QVERIFY2(ca.create(), qPrintable(ca.errorString()));

        web = std::make_unique<NginxServer>(served.path());
        QVERIFY2(web->start(), qPrintable(web->errorString()));
        NginxServer::Options tls;
        tls.https = true;
        // Only a pointer is passed, so `ca` must already be created and stay in place.
        tls.ca = &ca;
        // A redirect from https down to http, which must not be followed.
        tls.extraConfig = QStringLiteral("location = /down.bin { return 302 %1v3/small.bin; }")
                              .arg(web->baseUrl());
        secure = std::make_unique<NginxServer>(served.path(), tls);
        QVERIFY2(secure->start(), qPrintable(secure->errorString()));
        NginxServer::Options rate;
        rate.limitRate = 256 * 1024;
        slow = std::make_unique<NginxServer>(served.path(), rate);
        QVERIFY2(slow->start(), qPrintable(slow->errorString()));
        VsftpdServer::Options fo;
        fo.localUser = true;
        ftp = std::make_unique<VsftpdServer>(served.path(), fo);
        QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
        faults = std::make_unique<FaultServer>(served.path());
        QVERIFY2(faults->start(), qPrintable(faults->errorString()));
    }

    // Stops in the reverse order of the start. Resetting a null pointer does nothing, so this also
    // works after a start that failed halfway.
    void stopServers()
    {
        faults.reset();
        ftp.reset();
        slow.reset();
        secure.reset();
        web.reset();
    }
};
