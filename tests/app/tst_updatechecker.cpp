/*
 * Exercises a single version query over UDP: UpdateChecker sends a two-byte datagram, repeats it
 * while no answer comes, and splits the reply at commas into client, server and apps versions.
 * checkUpdate() blocks until there is an answer or the tries are used up, and the getters are read
 * after it. The fixture plays the server in most tests; the IPv6 test has a socket of its own and
 * therefore runs the query in a second thread.
 */
#include "app/updatechecker.h"
#include "tests/support/versionserverfixture.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <thread>

class TestUpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void replyFields_data();
    void replyFields();
    void sendsExactRequestOnce();
    void noReplyFailsAfterTimeout();
    void ipv6ServerAnswers();
    void unresolvableHostFails();
    void replyFromStrangerIgnored();
    void absentServerFails();
};

void TestUpdateChecker::replyFields_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("apps");

    QTest::newRow("three fields") << QByteArray("1234,2,3") << QByteArray("1234") << QByteArray("2")
                                  << QByteArray("3");
    QTest::newRow("one field") << QByteArray("1234") << QByteArray("1234") << QByteArray()
                               << QByteArray();
    // Empty fields don't keep their place: 5 moves up to become the server version and nothing is
    // left for the apps.
    QTest::newRow("empty fields skipped")
        << QByteArray(",,1234,,5,") << QByteArray("1234") << QByteArray("5") << QByteArray();
    QTest::newRow("fourth field ignored")
        << QByteArray("1234,2,3,4") << QByteArray("1234") << QByteArray("2") << QByteArray("3");
    // 40 bytes: only the first 31 are read.
    QTest::newRow("cut after 31 bytes")
        << QByteArray("11111,22222," + QByteArray(28, '3')) << QByteArray("11111")
        << QByteArray("22222") << QByteArray(19, '3');
    // An empty datagram still counts as an answer.
    QTest::newRow("empty datagram") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // Nine bytes, with the NUL as the third. The text ends there, so 88 and 99 are lost.
    QTest::newRow("text ends at NUL")
        << QByteArray("77\0,88,99", 9) << QByteArray("77") << QByteArray() << QByteArray();
    QTest::newRow("only commas") << QByteArray(",,,") << QByteArray() << QByteArray()
                                 << QByteArray();
}

void TestUpdateChecker::replyFields()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, client);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, apps);

    VersionServerFixture fixture;
    QVERIFY(fixture.isListening());
    fixture.answerWith(reply);

    UpdateChecker checker("127.0.0.1", fixture.port());
    // True says that an answer came, not that it held a version: the rows "empty datagram" and
    // "only commas" succeed too and leave the fields empty.
    QVERIFY(checker.checkUpdate());
    QCOMPARE(checker.getClientVersion(), client);
    QCOMPARE(checker.getServerVersion(), server);
    QCOMPARE(checker.getAppsVersion(), apps);
}

void TestUpdateChecker::sendsExactRequestOnce()
{
    VersionServerFixture fixture;
    QVERIFY(fixture.isListening());
    fixture.answerWith("1");

    UpdateChecker checker("localhost", fixture.port());
    QVERIFY(checker.checkUpdate());
    const QList<QByteArray> requests = fixture.requests();
    // A prompt answer ends the query, so no repeat may follow.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first(), QByteArray("\x32\x00", 2));
}

void TestUpdateChecker::noReplyFailsAfterTimeout()
{
    VersionServerFixture fixture;
    QVERIFY(fixture.isListening());
    fixture.staySilent();

    UpdateChecker checker("127.0.0.1", fixture.port());
    // Three waits of about 1000 ms make 3000. Giving up right after the third send would end near
    // 2000 and miss the lower bound of 2900; the upper bound leaves room for a slow machine.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!checker.checkUpdate());
    // Three tries a second apart, the last one waited for too.
    QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 4500,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(fixture.requests().size(), 3);
    QVERIFY(checker.getClientVersion().isEmpty());
}

void TestUpdateChecker::ipv6ServerAnswers()
{
    QUdpSocket server;
    if (!server.bind(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback");
    // makeReply() swaps sender and receiver, so the answer goes back to the port that asked.
    QObject::connect(&server, &QUdpSocket::readyRead, &server, [&server] {
        while (server.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = server.receiveDatagram();
            server.writeDatagram(datagram.makeReply("4321"));
        }
    });
    UpdateChecker checker("::1", server.localPort());
    // Written by the query thread and read by the loop below, hence atomic.
    std::atomic<bool> answered{false};
    std::thread query([&] { answered = checker.checkUpdate(); });
    QElapsedTimer clock;
    clock.start();
    // The server socket belongs to this thread and gets its datagrams through these events; a
    // blocking call here would leave the query unanswered. Five seconds is longer than the three
    // tries take.
    while (clock.elapsed() < 5000 && !answered)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Has to come before the checks: a failing QVERIFY returns from the function, and destroying a
    // thread that wasn't joined ends the program.
    query.join();
    QVERIFY(answered);
    QCOMPARE(checker.getClientVersion(), QByteArray("4321"));
}

void TestUpdateChecker::unresolvableHostFails()
{
    // The top-level name "invalid" is reserved and doesn't resolve.
    UpdateChecker checker("no-such-host.invalid", VersionServerFixture::unusedPort());
    QVERIFY(!checker.checkUpdate());
    QVERIFY(checker.getClientVersion().isEmpty());
}

void TestUpdateChecker::replyFromStrangerIgnored()
{
    VersionServerFixture fixture;
    QVERIFY(fixture.isListening());
    fixture.answerWith("9999");
    // The reply is well-formed but comes from a port that wasn't asked.
    fixture.answerFromOtherPort(true);

    UpdateChecker checker("127.0.0.1", fixture.port());
    QVERIFY(!checker.checkUpdate());
    // The foreign replies don't end the waiting, so the full number of tries is sent.
    QCOMPARE(fixture.requests().size(), UpdateChecker::tries);
    QVERIFY(checker.getClientVersion().isEmpty());
}

void TestUpdateChecker::absentServerFails()
{
    UpdateChecker checker("127.0.0.1", VersionServerFixture::unusedPort());
    QVERIFY(!checker.checkUpdate());
    QVERIFY(checker.getClientVersion().isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
