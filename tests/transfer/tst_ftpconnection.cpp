// FtpConnection against vsftpd when every reply is already there by the time
// libcurl looks for it: a fast server seen from a busy client.
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/vsftpdserver.h"

#include "transfer/digestingfile.h"
#include "transfer/filemd5.h"
#include "transfer/ftpconnection.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace
{

// Pauses after each command it sends, so that the server's reply has
// arrived before libcurl first polls for it.
class SlowClientFtpConnection : public FtpConnection
{
public:
    QStringList commands;

protected:
    QString setupTransfer(const Request &request) override
    {
        const QString error = FtpConnection::setupTransfer(request);
        curl_easy_setopt(handle(), CURLOPT_DEBUGFUNCTION, &SlowClientFtpConnection::debug);
        curl_easy_setopt(handle(), CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(handle(), CURLOPT_VERBOSE, 1L);
        return error;
    }

private:
    static int debug(CURL *, curl_infotype type, char *data, size_t size, void *userp)
    {
        if (type == CURLINFO_HEADER_OUT) {
            static_cast<SlowClientFtpConnection *>(userp)->commands
                << QString::fromLatin1(data, int(size)).trimmed();
            QThread::msleep(30);
        }
        return 0;
    }
};

} // namespace

class TestFtpConnection : public QObject
{
    Q_OBJECT

private slots:
    void repliesAlreadyWaiting_data()
    {
        QTest::addColumn<QStringList>("paths");
        // After the login the connection is in the login directory, and
        // after a file in its directory: libcurl sends no CWD, so the
        // passive-mode command opens the request.
        QTest::newRow("first file in the login directory") << QStringList{"/a.bin", "/b.bin"};
        QTest::newRow("next file in the same directory")
            << QStringList{"/v3/a.bin", "/v3/b.bin", "/v3/c.bin"};
    }

    void repliesAlreadyWaiting()
    {
        QFETCH(QStringList, paths);
        QTemporaryDir served, local;
        QVERIFY(served.isValid() && local.isValid());
        QMap<QString, QString> sums;
        for (const QString &path : paths)
            sums[path] =
                makeTestFile(served.path() + path, 3000 + path.size(), paths.indexOf(path));
        VsftpdServer ftp(served.path());
        QVERIFY2(ftp.start(), qPrintable(ftp.errorString()));

        SlowClientFtpConnection connection;
        std::vector<std::unique_ptr<DigestingFile>> files;
        QMap<int, bool> results;
        connect(&connection, &CurlConnection::requestFinished, this,
                [&](int id, bool error) { results[id] = error; });
        connection.connectToHost(QStringLiteral("127.0.0.1"), ftp.port());
        connection.login();
        for (int i = 0; i < paths.size(); ++i) {
            files.push_back(std::make_unique<DigestingFile>(local.filePath(QString::number(i))));
            QVERIFY(files.back()->open(QIODevice::WriteOnly));
            connection.get(paths[i], files.back().get());
        }
        const int requests = paths.size() + 2;

        // Each request takes a few pauses of 30 ms; a stalled one waits for
        // the 30 s connect time-out.
        QVERIFY2(QTest::qWaitFor([&] { return results.size() == requests; }, 10000),
                 qPrintable(connection.commands.join(QLatin1String(", "))));
        for (int id = 1; id <= requests; ++id)
            QVERIFY2(!results.value(id, true), qPrintable(connection.errorString()));
        for (int i = 0; i < paths.size(); ++i) {
            files[i]->close();
            QCOMPARE(fileMd5(files[i]->path()), sums[paths[i]]);
        }
    }
};

QTEST_GUILESS_MAIN(TestFtpConnection)
#include "tst_ftpconnection.moc"
