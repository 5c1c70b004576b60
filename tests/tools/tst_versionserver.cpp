#include "app/updatechecker.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace
{

// kvl-versiond as a process, with the port it reported it listens on.
class Daemon
{
public:
    ~Daemon() { stop(); }

    bool start(const QStringList &arguments)
    {
        process.start(QStringLiteral(KVL_VERSIOND), arguments);
        if (!process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:(\\d+)"));
        while (clock.elapsed() < 10000) {
            if (!process.canReadLine() && !process.waitForReadyRead(200) &&
                process.state() != QProcess::Running)
                return false;
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine());
                log += line;
                const QRegularExpressionMatch match = listening.match(line);
                if (match.hasMatch()) {
                    port = match.captured(1).toUShort();
                    return true;
                }
            }
        }
        return false;
    }

    // Waits until the log holds `count` lines containing `text`.
    bool waitForLog(const QString &text, int count = 1)
    {
        QElapsedTimer clock;
        clock.start();
        while (log.count(text) < count && clock.elapsed() < 5000) {
            process.waitForReadyRead(100);
            log += QString::fromUtf8(process.readAllStandardOutput());
        }
        return log.count(text) >= count;
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(5000);
        }
    }

    QProcess process;
    QString log;
    quint16 port = 0;
};

// A plain UDP socket for the datagrams that UpdateChecker never sends.
class RawClient
{
public:
    RawClient() : fd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool send(const QByteArray &datagram, quint16 port) const
    {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd, datagram.constData(), datagram.size(), 0,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to) == datagram.size();
    }

    // The next datagram, or a null array when none comes within the time.
    QByteArray receive(int milliseconds) const
    {
        pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, milliseconds) != 1)
            return QByteArray();
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        return got < 0 ? QByteArray() : QByteArray(buffer, static_cast<int>(got));
    }

    int fd;
};

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

class TestVersionServer : public QObject
{
    Q_OBJECT

private slots:
    void answersUpdateChecker_data();
    void answersUpdateChecker();
    void malformedDatagramsGetNoAnswer();
    void fileIsReadAgainWhenItChanges();
    void listensOnTheUpdatersPortByDefault();
    void refusesToStart_data();
    void refusesToStart();
};

void TestVersionServer::answersUpdateChecker_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("apps");

    QTest::newRow("three fields") << "1234,2,3" << QByteArray("1234") << QByteArray("2")
                                  << QByteArray("3");
    QTest::newRow("client only") << "42" << QByteArray("42") << QByteArray() << QByteArray();
    QTest::newRow("stray commas") << ",,77,,5," << QByteArray("77") << QByteArray("5")
                                  << QByteArray();
    QTest::newRow("31 bytes") << "1234567890,1234567890,123456789" << QByteArray("1234567890")
                              << QByteArray("1234567890") << QByteArray("123456789");
}

void TestVersionServer::answersUpdateChecker()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, client);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, apps);

    Daemon daemon;
    QVERIFY(daemon.start(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--versions"), text}));
    for (int query = 1; query <= 2; ++query) {
        UpdateChecker checker(QByteArrayLiteral("127.0.0.1"), daemon.port);
        QVERIFY(checker.checkUpdate());
        QCOMPARE(checker.getClientVersion(), client);
        QCOMPARE(checker.getServerVersion(), server);
        QCOMPARE(checker.getAppsVersion(), apps);
        QVERIFY2(daemon.waitForLog(QStringLiteral("answered \"%1\"").arg(text), query),
                 qPrintable(daemon.log));
    }
}

void TestVersionServer::malformedDatagramsGetNoAnswer()
{
    Daemon daemon;
    QVERIFY(daemon.start({QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--versions"), QStringLiteral("9,9,9")}));
    RawClient client;
    QVERIFY(client.fd >= 0);
    const QList<QByteArray> malformed = {
        QByteArray(),
        QByteArray("2"),
        QByteArray("2\0\0", 3),
        QByteArray("3\0", 2),
        QByteArray("\0"
                   "2",
                   2),
        QByteArray(100, '2'),
        QByteArray("2\n", 2),
    };
    for (const QByteArray &datagram : malformed)
        QVERIFY(client.send(datagram, daemon.port));
    QVERIFY(client.send(QByteArray("2\0", 2), daemon.port));

    // Datagrams from one socket on the loopback are handled in order, so any
    // answer to a malformed one would arrive before this one.
    QCOMPARE(client.receive(5000), QByteArray("9,9,9"));
    QCOMPARE(client.receive(300), QByteArray());
    QVERIFY2(daemon.waitForLog(QStringLiteral("ignored malformed request"), malformed.size()),
             qPrintable(daemon.log));
    QVERIFY(daemon.log.contains(QStringLiteral("ignored malformed request (100 bytes)")));
    QCOMPARE(daemon.log.count(QStringLiteral("answered")), 1);
}

void TestVersionServer::fileIsReadAgainWhenItChanges()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("versions"));
    writeFile(path, "# latest client, server, apps\n\n100,1,1\n");

    Daemon daemon;
    QVERIFY(daemon.start(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--file"), path}));
    const auto ask = [&daemon]() {
        UpdateChecker checker(QByteArrayLiteral("127.0.0.1"), daemon.port);
        return checker.checkUpdate() ? checker.getClientVersion() : QByteArray("<no answer>");
    };
    QCOMPARE(ask(), QByteArray("100"));

    writeFile(path, "109,1,1\n");
    QCOMPARE(ask(), QByteArray("109"));
    // Same length, most likely within the same tick of the file clock.
    writeFile(path, "101,1,1\n");
    QCOMPARE(ask(), QByteArray("101"));

    // An unusable file keeps the last good text, also while it is missing.
    writeFile(path, "latest,1,1\n");
    QCOMPARE(ask(), QByteArray("101"));
    QVERIFY(daemon.waitForLog(QStringLiteral("still answering \"101,1,1\"")));
    QVERIFY(QFile::remove(path));
    QCOMPARE(ask(), QByteArray("101"));

    // Replaced by renaming, the way editors and deployment tools write.
    writeFile(path + QStringLiteral(".new"), "102,2,2");
    QVERIFY(QFile::rename(path + QStringLiteral(".new"), path));
    QCOMPARE(ask(), QByteArray("102"));
}

void TestVersionServer::listensOnTheUpdatersPortByDefault()
{
    Daemon daemon;
    QVERIFY2(daemon.start({QStringLiteral("--versions"), QStringLiteral("5,0,0")}),
             qPrintable(daemon.log + daemon.process.readAllStandardError()));
    QCOMPARE(daemon.port, UpdateChecker::defaultPort);
    UpdateChecker checker(QByteArrayLiteral("127.0.0.1"));
    QVERIFY(checker.checkUpdate());
    QCOMPARE(checker.getClientVersion(), QByteArray("5"));
}

void TestVersionServer::refusesToStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reported");

    QTest::newRow("longer than the updater reads")
        << QStringList({"--versions", "1234567890,1234567890,1234567890"}) << 2 << "31 bytes";
    QTest::newRow("client version not a number")
        << QStringList({"--versions", "v1,2,3"}) << 2 << "not a decimal number";
    QTest::newRow("control character")
        << QStringList({"--versions", "1\t2"}) << 2 << "printable ASCII";
    QTest::newRow("no versions") << QStringList({"--port", "0"}) << 2 << "either";
    QTest::newRow("both sources") << QStringList({"--versions", "1", "--file", "/nonexistent"}) << 2
                                  << "either";
    QTest::newRow("port out of range")
        << QStringList({"--versions", "1", "--port", "70000"}) << 2 << "--port";
    QTest::newRow("missing file") << QStringList({"--file", "/nonexistent/versions"}) << 1
                                  << "cannot read versions file";
    QTest::newRow("not an IPv4 address")
        << QStringList({"--versions", "1", "--port", "0", "--bind", "localhost"}) << 1
        << "not an IPv4 address";
    QTest::newRow("port taken") << QStringList({"--versions", "1", "--port", "@taken"}) << 1
                                << "cannot listen on 127.0.0.1:";
}

void TestVersionServer::refusesToStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, reported);

    RawClient taken;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(taken.fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    QCOMPARE(::getsockname(taken.fd, reinterpret_cast<sockaddr *>(&local), &length), 0);
    arguments.replaceInStrings(QStringLiteral("@taken"), QString::number(ntohs(local.sin_port)));

    QProcess process;
    process.start(QStringLiteral(KVL_VERSIOND), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(reported), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestVersionServer)
#include "tst_versionserver.moc"
