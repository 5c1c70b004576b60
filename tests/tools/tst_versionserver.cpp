/*
 * Runs kvl-versiond as a child process and checks what it answers over UDP on the loopback, what
 * it logs and when it refuses to start. A test usually asks for port 0 and learns the real port
 * from the "listening on" line of the log, so nothing can be sent before start() has returned
 * true. UpdateChecker asks the way the updater does, while RawClient sends hand-made datagrams.
 * The log is a second witness: Daemon collects it through QProcess, and PipedDaemon leaves it on a
 * bare pipe that the test can neglect or close. Threads that work in the background are joined
 * before the first check that follows them, because a failed check returns from the test.
 */
#include "app/updatechecker.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <memory>

// POSIX leaves this declaration to the program. PipedDaemon hands it to posix_spawn so that the
// server inherits the test's environment.
extern char **environ;

namespace
{

// kvl-versiond as a process, with the port it reported it listens on.
class Daemon
{
public:
    // Runs before the members are destroyed, so the server gets SIGTERM and time to end while
    // `process` still exists.
    ~Daemon() { stop(); }

    // Returns true only once the server has reported its port. A server that exits early gives
    // false without using up the 10 seconds, and the lines read until then stay in `log` for the
    // failure message.
    bool start(const QStringList &arguments)
    {
        process.start(QStringLiteral(KVL_VERSIOND), arguments);
        if (!process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:(\\d+)"));
        while (clock.elapsed() < 10000) {
            // The order matters: a line already buffered is handled without waiting, and a process
            // that has ended counts as a failure only when no output is left to read.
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
        // Reached when the server runs but has not reported a port in time; the destructor stops
        // it.
        return false;
    }

    // Waits until the log holds `count` lines containing `text`.
    bool waitForLog(const QString &text, int count = 1)
    {
        QElapsedTimer clock;
        clock.start();
        // Counts in the whole log since the start, not from this call on, so a caller waiting for
        // the next occurrence must pass a running total. With two "answered" already logged, a
        // count of 3 waits for one more.
        while (log.count(text) < count && clock.elapsed() < 5000) {
            process.waitForReadyRead(100);
            log += QString::fromUtf8(process.readAllStandardOutput());
        }
        // Counted once more, because the loop also ends when the 5 seconds are over.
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
    // Stays 0 until start() has seen the listening line.
    quint16 port = 0;
};

// A plain UDP socket for the datagrams that UpdateChecker never sends.
class RawClient
{
public:
    // Bound to `from` (any loopback address: 127.0.0.2 is another source).
    explicit RawClient(const char *from = nullptr) : fd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
    {
        // Without `from` the socket stays unbound and the system picks a port at the first send.
        // If bind fails, fd becomes -1, which is what the tests check for.
        if (from && fd >= 0) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }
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
        // An empty datagram gives an empty array that is not null, so isNull() tells it from a
        // timeout. Anything beyond 256 bytes would be cut off.
        return got < 0 ? QByteArray() : QByteArray(buffer, static_cast<int>(got));
    }

    // Owned by this object and closed by the destructor, so a copy of a RawClient would close the
    // same descriptor twice.
    int fd;
};

// kvl-versiond with its standard output on a pipe that the test reads only
// when it wants to, the way a stalled or vanished log reader behaves.
class PipedDaemon
{
public:
    ~PipedDaemon()
    {
        // The check matters beyond tidiness: kill() with -1 would signal every process the user
        // may signal. SIGKILL ends even a server that hangs on its log, and waitpid leaves no
        // zombie behind.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }

    bool start(const QStringList &arguments)
    {
        int ends[2];
        // Both ends close on exec, so the server keeps only the copy that dup2 puts on descriptor
        // 1, which does not carry the flag. The parent closes its own write end after the spawn;
        // otherwise the read end would never report the end of the log.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        out = ends[0];
        // Owns the bytes that argv points to, so it has to live until posix_spawn has returned.
        std::vector<QByteArray> storage = {QByteArrayLiteral(KVL_VERSIOND)};
        for (const QString &argument : arguments)
            storage.push_back(argument.toUtf8());
        std::vector<char *> argv;
        for (QByteArray &argument : storage)
            argv.push_back(argument.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (spawned != 0)
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:(\\d+)"));
        // Each round waits up to 5 seconds for more output and then searches all of the log so
        // far, so the line is also found behind others. A server that exits closes the pipe,
        // readFor returns false and the loop ends.
        while (readFor(5000)) {
            const QRegularExpressionMatch match = listening.match(log);
            if (match.hasMatch()) {
                port = match.captured(1).toUShort();
                return true;
            }
        }
        return false;
    }

    // Reads what the log has within the time; false when nothing came.
    bool readFor(int milliseconds)
    {
        // After closeLog() the descriptor is -1, which poll ignores, so the call waits out its
        // time and returns false.
        pollfd wait = {out, POLLIN, 0};
        if (::poll(&wait, 1, milliseconds) != 1)
            return false;
        char buffer[65536];
        const ssize_t got = ::read(out, buffer, sizeof buffer);
        // Zero means that no process holds the write end any more. Poll reports that as ready, so
        // it has to be told from real output here.
        if (got <= 0)
            return false;
        log += QString::fromUtf8(buffer, static_cast<int>(got));
        return true;
    }

    // Closes the only read end there is, so from now on the server's writes to its log fail. The
    // -1 keeps the destructor from closing a descriptor number that may have been reused.
    void closeLog()
    {
        ::close(out);
        out = -1;
    }

    // With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
    bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    // Sends SIGTERM; the exit status, or -1 when it did not end in time.
    int terminate()
    {
        ::kill(pid, SIGTERM);
        // 100 rounds of 50 ms give the server about 5 seconds to end.
        for (int wait = 0; wait < 100; ++wait) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been reaped and its number may be given to another process, so the
                // destructor must not signal it.
                pid = -1;
                // Follows the shell convention for a death by signal: SIGTERM is 15, so a server
                // killed by it gives 143. Only a server that handles the signal and exits normally
                // can give 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            QThread::msleep(50);
        }
        return -1;
    }

    pid_t pid = -1;
    int out = -1;
    QString log;
    quint16 port = 0;
};

// Asks `count` times one after the other; how many got the answer `text`
// before the first that did not.
int askInTurn(const RawClient &client, quint16 port, int count, const QByteArray &text)
{
    // Only one query is under way at a time, so an answer belongs to the query just sent. The
    // length 2 is given explicitly because the request ends in a NUL that a plain C string would
    // lose.
    int answered = 0;
    while (answered < count && client.send(QByteArray("2\0", 2), port) &&
           client.receive(1000) == text)
        ++answered;
    return answered;
}

// Rewrites the file in place rather than replacing it. The function is void because QVERIFY and
// QCOMPARE return without a value, and the file is closed when `file` goes out of scope.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

// QTest runs the private slots in this order, and a slot ending in _data supplies the rows for the
// test of the same name. The tests share no members, so each can be run alone.
class TestVersionServer : public QObject
{
    Q_OBJECT

private slots:
    void answersUpdateChecker_data();
    void answersUpdateChecker();
    void malformedDatagramsGetNoAnswer();
    void keepsAnsweringWhenTheLogCannotTakeLines_data();
    void keepsAnsweringWhenTheLogCannotTakeLines();
    void floodFromOneSourceLeavesOthersAnswered();
    void fileIsReadAgainWhenItChanges();
    void fileWrittenInPartsNeverGivesAPartOfIt();
    void listensOnTheUpdatersPortByDefault();
    void refusesToStart_data();
    void refusesToStart();
};

// The server is given `text` as it stands, and the other columns are the fields UpdateChecker
// should make of it. Empty fields are skipped, not counted: ",,77,,5," gives client 77, server 5
// and no apps version. The last row is the longest text allowed, 10 + 1 + 10 + 1 + 9 = 31 bytes.
void TestVersionServer::answersUpdateChecker_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("apps");
    QTest::addColumn<int>("threads");

    QTest::newRow("three fields") << "1234,2,3" << QByteArray("1234") << QByteArray("2")
                                  << QByteArray("3") << 1;
    QTest::newRow("four threads on the port")
        << "1234,2,3" << QByteArray("1234") << QByteArray("2") << QByteArray("3") << 4;
    QTest::newRow("client only") << "42" << QByteArray("42") << QByteArray() << QByteArray() << 1;
    QTest::newRow("stray commas") << ",,77,,5," << QByteArray("77") << QByteArray("5")
                                  << QByteArray() << 1;
    QTest::newRow("31 bytes") << "1234567890,1234567890,123456789" << QByteArray("1234567890")
                              << QByteArray("1234567890") << QByteArray("123456789") << 1;
}

void TestVersionServer::answersUpdateChecker()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, client);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, apps);
    QFETCH(int, threads);

    Daemon daemon;
    QVERIFY(
        daemon.start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--versions"),
                      text, QStringLiteral("--threads"), QString::number(threads)}));
    // Each checker has a port of its own: with several threads, they reach
    // several sockets.
    for (int query = 1; query <= 6; ++query) {
        // A new checker for each query, so no version can be left over from an earlier answer.
        UpdateChecker checker(QByteArrayLiteral("127.0.0.1"), daemon.port);
        QVERIFY(checker.checkUpdate());
        QCOMPARE(checker.getClientVersion(), client);
        QCOMPARE(checker.getServerVersion(), server);
        QCOMPARE(checker.getAppsVersion(), apps);
        // The query number is the running total that waitForLog needs: the third query waits until
        // three answers are logged.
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
    // A valid request is exactly the byte '2' followed by a NUL, and each entry misses that in
    // length or content. The literal for NUL and '2' is split in two because "\02" would be read
    // as a single octal escape.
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
    // Nothing may follow the one good answer, so late answers to the malformed datagrams are
    // caught as well.
    QCOMPARE(client.receive(300), QByteArray());
    QVERIFY2(
        daemon.waitForLog(QStringLiteral("%1 malformed datagrams dropped").arg(malformed.size())),
        qPrintable(daemon.log));
    // Seven malformed datagrams and one valid one have been sent, so exactly one answer may be
    // logged.
    QCOMPARE(daemon.log.count(QStringLiteral("answered")), 1);

    // A flood of junk is counted in a line a second, not a line each.
    const int junk = 50000;
    for (int sent = 0; sent < junk; ++sent)
        QVERIFY(client.send(QByteArray("junk"), daemon.port));
    // The valid query goes out behind the junk, so its answer shows that the server has worked
    // through the flood and still serves the same socket.
    QCOMPARE(askInTurn(client, daemon.port, 1, "9,9,9"), 1);
    static const QRegularExpression dropped(QStringLiteral("(\\d+) malformed datagrams dropped"));
    QElapsedTimer clock;
    clock.start();
    int counted = 0;
    // The count may be spread over several lines, so the numbers in them are added up until they
    // reach 50000 + 7 = 50007. The sum starts from zero in each round because the log is searched
    // from its beginning again.
    while (counted < junk + malformed.size() && clock.elapsed() < 5000) {
        // Asks for one occurrence more than the log has now, which means waiting for the next
        // summary line.
        daemon.waitForLog(QStringLiteral("malformed"),
                          daemon.log.count(QStringLiteral("malformed")) + 1);
        counted = 0;
        for (const QRegularExpressionMatch &match : dropped.globalMatch(daemon.log))
            counted += match.captured(1).toInt();
    }
    QCOMPARE(counted, junk + malformed.size());
    // The limit covers the whole log, including the start-up lines and the answers.
    QVERIFY2(daemon.log.count(QLatin1Char('\n')) < 20, qPrintable(daemon.log));
}

void TestVersionServer::keepsAnsweringWhenTheLogCannotTakeLines_data()
{
    QTest::addColumn<bool>("readerGone");
    QTest::newRow("stalled reader") << false;
    QTest::newRow("reader gone") << true;
}

void TestVersionServer::keepsAnsweringWhenTheLogCannotTakeLines()
{
    QFETCH(bool, readerGone);

    // The rate is set to 0 because all the queries come from one address and every one of them
    // must be answered.
    PipedDaemon daemon;
    QVERIFY(
        daemon.start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--versions"),
                      QStringLiteral("7,7,7"), QStringLiteral("--rate"), QStringLiteral("0")}));
    if (readerGone)
        daemon.closeLog();
    // A pipe holds 64 KiB, some 1,000 lines of the log; the server keeps
    // 1 MiB more.
    RawClient client;
    // At about 65 bytes a line, the pipe and the server's 1 MiB hold some 17,000 lines together.
    // 25,000 answers exceed that by thousands, so lines have to be dropped while the answers go
    // on.
    const int queries = 25000;
    QCOMPARE(askInTurn(client, daemon.port, queries, "7,7,7"), queries);
    QVERIFY(daemon.running());
    if (!readerGone) {
        // Read again, the log tells how many lines it could not take.
        QElapsedTimer clock;
        clock.start();
        while (!daemon.log.contains(QStringLiteral("log lines dropped")) && clock.elapsed() < 5000)
            daemon.readFor(200);
        QVERIFY2(daemon.log.contains(QStringLiteral("log lines dropped")),
                 qPrintable(daemon.log.right(500)));
    }
    // A full or closed log must not keep the server from ending normally on SIGTERM.
    QCOMPARE(daemon.terminate(), 0);
}

void TestVersionServer::floodFromOneSourceLeavesOthersAnswered()
{
    Daemon daemon;
    QVERIFY(
        daemon.start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--versions"),
                      QStringLiteral("3,3,3"), QStringLiteral("--quiet")}));
    // Another address of the loopback, so another source: the bucket is per
    // address, whatever the port.
    RawClient flooder("127.0.0.2");
    QVERIFY(flooder.fd >= 0);
    RawClient client("127.0.0.1");
    // The flooder reads nothing until the flood is over, so its answers pile up in the socket.
    // Without room for them the kernel would discard some, and the count below would come out too
    // low.
    const int receiveRoom = 4 << 20;
    ::setsockopt(flooder.fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveRoom, sizeof receiveRoom);

    std::atomic<bool> flooding{true};
    std::atomic<int> flooded{0};
    // Sends without waiting for answers. The count grows by 100 after each burst, so it tells how
    // many sends were tried, not how many arrived.
    std::thread flood([&] {
        while (flooding) {
            for (int burst = 0; burst < 100; ++burst)
                flooder.send(QByteArray("2\0", 2), daemon.port);
            flooded += 100;
        }
    });
    QElapsedTimer clock;
    clock.start();
    // At the default rate of 20 answers a second, in bursts of 40.
    int answered = 0;
    // Fewer than the burst of 40, so the client stays within its own allowance. A missing answer
    // can then only come from the flood.
    const int queries = 30;
    for (int query = 0; query < queries; ++query) {
        answered += askInTurn(client, daemon.port, 1, "3,3,3");
        QThread::msleep(50);
    }
    flooding = false;
    // Joined before any check, since a check that fails returns, and destroying a thread that was
    // not joined ends the whole program. The time is taken afterwards so that it covers the last
    // burst.
    flood.join();
    const double seconds = clock.elapsed() / 1000.0;

    int reflected = 0;
    // Drains what has piled up until 200 ms pass without a datagram.
    while (!flooder.receive(200).isNull())
        ++reflected;
    QCOMPARE(answered, queries);
    // Makes sure there was a flood at all; a slow sender would let the limits below pass without
    // testing them.
    QVERIFY2(flooded > 10000, qPrintable(QString::number(flooded)));
    // The full bucket, plus the refill for the time, plus 5 for timing differences. Over 2 seconds
    // that allows 40 + 40 + 5 = 85 answers.
    QVERIFY2(reflected <= 40 + 20 * seconds + 5,
             qPrintable(QStringLiteral("%1 answers in %2 s").arg(reflected).arg(seconds)));
    // The limit must not be too strict either: the first burst of 40 is granted even to a flooder.
    QVERIFY(reflected >= 40);
    QVERIFY2(daemon.waitForLog(QStringLiteral("over the rate of their source dropped")),
             qPrintable(daemon.log));
}

void TestVersionServer::fileIsReadAgainWhenItChanges()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("versions"));
    // The comment and the empty line are part of the test: the server must pass over both to find
    // the versions.
    writeFile(path, "# latest client, server, apps\n\n100,1,1\n");

    Daemon daemon;
    QVERIFY(daemon.start(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--file"), path}));
    // A failed query gives a text that no version can equal, so a comparison shows it as such and
    // not as an empty version.
    const auto ask = [&daemon]() {
        UpdateChecker checker(QByteArrayLiteral("127.0.0.1"), daemon.port);
        return checker.checkUpdate() ? checker.getClientVersion() : QByteArray("<no answer>");
    };
    QCOMPARE(ask(), QByteArray("100"));

    writeFile(path, "109,1,1\n");
    // Asked straight after the write with no pause, so the new text must already be in the first
    // answer.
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
    writeFile(path + QStringLiteral(".new"), "102,2,2\n");
    // QFile::rename does not overwrite an existing file. It works here because the file was
    // removed above.
    QVERIFY(QFile::rename(path + QStringLiteral(".new"), path));
    QCOMPARE(ask(), QByteArray("102"));

    // Without its newline the line may be a part of it still: taken once the
    // file has not changed for a while.
    writeFile(path, "103,3,3");
    QCOMPARE(ask(), QByteArray("102"));
    // Asks again and again, since only time makes the server accept the line; one query right
    // after the write must still give the old text.
    QTRY_COMPARE_WITH_TIMEOUT(ask(), QByteArray("103"), 5000);
}

void TestVersionServer::fileWrittenInPartsNeverGivesAPartOfIt()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString path = work.filePath(QStringLiteral("versions"));
    writeFile(path, "1000,1,1\n");
    Daemon daemon;
    QVERIFY(
        daemon.start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--file"), path,
                      QStringLiteral("--rate"), QStringLiteral("0"), QStringLiteral("--quiet")}));

    // Rewritten in place, in two writes with a pause between them, the way
    // `printf` in a slow script or a writer without a temporary file does.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int round = 0; writing; ++round) {
            // The two texts differ in each field, so a mixture would be as visible as a fragment.
            // The first two bytes, "10" or "20", would pass as client versions by themselves,
            // which makes the half-written state a real trap.
            const QByteArray text = round % 2 ? "2000,2,2\n" : "1000,1,1\n";
            QFile file(path);
            // Unbuffered, so that each write reaches the file on its own. With QFile's buffer both
            // would go out together at close() and the pause would separate nothing.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
                return;
            file.write(text.left(2));
            QThread::msleep(20);
            file.write(text.mid(2));
            file.close();
            QThread::msleep(5);
        }
    });
    RawClient client;
    QMap<QByteArray, int> answers;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500) {
        client.send(QByteArray("2\0", 2), daemon.port);
        // A query without an answer is counted under a null key, which makes a third entry and
        // fails the check below.
        ++answers[client.receive(1000)];
    }
    writing = false;
    writer.join();

    QStringList seen;
    for (auto answer = answers.cbegin(); answer != answers.cend(); ++answer)
        seen << QStringLiteral("\"%1\" %2 times")
                    .arg(QString::fromLatin1(answer.key()))
                    .arg(answer.value());
    // Exactly these two keys: an extra one means a fragment or silence, and a missing one means
    // the server did not notice the rewriting.
    QVERIFY2(answers.size() == 2 && answers.contains("1000,1,1") && answers.contains("2000,2,2"),
             qPrintable(seen.join(QStringLiteral(", "))));
}

void TestVersionServer::listensOnTheUpdatersPortByDefault()
{
    Daemon daemon;
    // Needs the default port to be free on this machine. The error output is added to the message
    // because the server reports there why it could not listen.
    QVERIFY2(daemon.start({QStringLiteral("--versions"), QStringLiteral("5,0,0")}),
             qPrintable(daemon.log + daemon.process.readAllStandardError()));
    QCOMPARE(daemon.port, UpdateChecker::defaultPort);
    UpdateChecker checker(QByteArrayLiteral("127.0.0.1"));
    QVERIFY(checker.checkUpdate());
    QCOMPARE(checker.getClientVersion(), QByteArray("5"));
}

// Exit code 2 stands for arguments that are wrong in themselves, 1 for well-formed ones that fail
// when used, such as an unreadable file or an occupied port. The first row has 10 + 1 + 10 + 1 +
// 10 = 32 bytes, one more than allowed.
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
    QTest::newRow("no threads") << QStringList({"--versions", "1", "--threads", "0"}) << 2
                                << "--threads";
    QTest::newRow("negative rate")
        << QStringList({"--versions", "1", "--rate", "-1"}) << 2 << "--rate";
    QTest::newRow("no burst") << QStringList({"--versions", "1", "--burst", "0"}) << 2 << "--burst";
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

    // Holds a port until the test ends, so that the "port taken" row finds it occupied. Binding to
    // port 0 lets the system choose one, and getsockname tells which.
    RawClient taken;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(taken.fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    QCOMPARE(::getsockname(taken.fd, reinterpret_cast<sockaddr *>(&local), &length), 0);
    // Rows are built before the port is known, so "@taken" stands in for it there. In the other
    // rows nothing is replaced.
    arguments.replaceInStrings(QStringLiteral("@taken"), QString::number(ntohs(local.sin_port)));

    QProcess process;
    process.start(QStringLiteral(KVL_VERSIOND), arguments);
    // A server that accepts the arguments keeps running, so the wait times out and the test fails
    // here.
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(reported), qPrintable(err));
}

// Creates a QCoreApplication without any GUI, so the tests also run where there is no display.
QTEST_GUILESS_MAIN(TestVersionServer)
#include "tst_versionserver.moc"
