// CurlConnection::getRange against nginx and vsftpd: the sink gets exactly
// the bytes asked for, also where FTP would send on to the end of the file
// and must be stopped, and the connection serves the next request after.
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/vsftpdserver.h"

#include "transfer/ftpconnection.h"
#include "transfer/httpconnection.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{
// Takes whatever it is given and reports neither an error nor a backlog, so its length shows
// exactly how many bytes the connection passed on.
class MemorySink : public DownloadSink
{
public:
    QByteArray bytes;
    bool writeBody(const char *data, qint64 length) override
    {
        bytes.append(data, length);
        return true;
    }
    bool isBacklogged() const override { return false; }
    QString sinkName() const override { return QStringLiteral("memory"); }
    QString sinkErrorString() const override { return QString(); }
};
} // namespace

class TestRangeParts : public QObject
{
    Q_OBJECT

private slots:
    void partsEndWhereAsked_data()
    {
        QTest::addColumn<bool>("ftp");
        QTest::newRow("HTTP Range") << false;
        QTest::newRow("FTP REST, stopped at the end") << true;
    }

    void partsEndWhereAsked()
    {
        QFETCH(bool, ftp);
        QTemporaryDir served;
        QVERIFY(served.isValid());
        // Larger than the socket buffers, so that FTP has more on its way.
        constexpr qint64 size = 8 * 1024 * 1024;
        // An empty checksum from makeTestFile() counts as a failure to make the file.
        QVERIFY(!makeTestFile(served.filePath("a.bin"), size, 5).isEmpty());
        QFile source(served.filePath("a.bin"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray whole = source.readAll();

        // Declared before the connection, so the server is destroyed after it and outlives the
        // client on early returns too.
        std::unique_ptr<FixtureServer> server;
        std::unique_ptr<CurlConnection> connection;
        if (ftp) {
            auto *vsftpd = new VsftpdServer(served.path());
            // Owned before start() is tried: QVERIFY2 returns from the function on failure, and
            // the server is still freed.
            server.reset(vsftpd);
            QVERIFY2(vsftpd->start(), qPrintable(vsftpd->errorString()));
            auto *made = new FtpConnection;
            connection.reset(made);
            made->connectToHost(QStringLiteral("127.0.0.1"), vsftpd->port());
            made->login();
        } else {
            auto *nginx = new NginxServer(served.path());
            server.reset(nginx);
            QVERIFY2(nginx->start(), qPrintable(nginx->errorString()));
            auto *made = new HttpConnection;
            connection.reset(made);
            made->setHost(QStringLiteral("127.0.0.1"), nginx->port(), false);
        }
        // Half-open pairs: {17, 4096} asks for 4079 bytes and {size - 10, size} for the last ten.
        // The final part lies before the one ahead of it, so the connection has to go back in the
        // file.
        const QList<QPair<qint64, qint64>> parts{
            {0, 1000}, {3 * 1024 * 1024, 5 * 1024 * 1024}, {size - 10, size}, {17, 4096}};
        // getRange() gets a bare pointer, so each sink is allocated by itself and keeps its
        // address while the list grows.
        QList<std::shared_ptr<MemorySink>> sinks;
        QMap<int, bool> results;
        connect(connection.get(), &CurlConnection::requestFinished, this,
                [&](int id, bool error) { results[id] = error; });
        QList<int> ids;
        for (const auto &[from, to] : parts) {
            sinks << std::make_shared<MemorySink>();
            ids << connection->getRange("/a.bin", sinks.back().get(), from, to);
        }
        // Waits for the last request alone; an earlier one without a result by then is caught
        // below, where value() defaults to true, an error.
        QVERIFY(QTest::qWaitFor([&] { return results.contains(ids.last()); }, 20000));
        for (int i = 0; i < parts.size(); ++i) {
            QVERIFY2(!results.value(ids[i], true), qPrintable(connection->errorString()));
            const auto &[from, to] = parts[i];
            QCOMPARE(sinks[i]->bytes.size(), to - from);
            QVERIFY(sinks[i]->bytes == whole.mid(from, to - from));
        }
    }
};

QTEST_GUILESS_MAIN(TestRangeParts)
#include "tst_rangeparts.moc"
