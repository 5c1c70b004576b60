// update.log: the time on every line, the header, and each run's summary,
// from real runs against a local nginx.
#include "run/runlogfile.h"
#include "run/updaterun.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/testinstallation.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

namespace
{
UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Interactive;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

bool waitForEnd(const UpdateRun &run, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (run.isRunning() && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    return !run.isRunning();
}

// The log's lines without their times; fails the test on a line without one.
QStringList logLines(const TestInstallation &inst)
{
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ (.*)$"));
    QStringList lines;
    const QString text = QString::fromUtf8(readBytes(inst.installFile("update.log")));
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = stamp.match(line);
        if (!match.hasMatch()) {
            qWarning("no time: %s", qPrintable(line));
            return {};
        }
        lines << match.captured(1);
    }
    return lines;
}
} // namespace

class TestRunLogFile : public QObject
{
    Q_OBJECT

private slots:
    void lineTexts_data();
    void lineTexts();
    void linesGatheredPerTurn();
    void runsOfOneProgram();
    void summaryHeldForTheExitCode();
};

void TestRunLogFile::lineTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("header") << RunLogFile::header(
                                   "3.0", {"./update", "--nouser", "client_linux_amd64", "7"},
                                   "client_linux_amd64", 7, {"m0 http://a/7", "m1 ftp://b/7"})
                            << "update 3.0; command line: ./update --nouser client_linux_amd64 7; "
                               "client_linux_amd64 version 7; mirrors: m0 http://a/7, m1 ftp://b/7";
    QTest::newRow("header, quoted argument, no mirrors")
        << RunLogFile::header("3.0", {"/opt/k l/update"}, "t", 1, {})
        << "update 3.0; command line: \"/opt/k l/update\"; t version 1; mirrors: none";
    RunLogFile::Summary summary;
    summary.result = "finished";
    summary.exitCode = 0;
    summary.bytesFetched = 10000000;
    summary.filesInstalled = 4;
    summary.elapsedMs = 12345;
    QTest::newRow("summary") << RunLogFile::summaryLine(summary)
                             << "Summary: finished, exit code 0, 10000000 bytes fetched, 4 "
                                "files installed, 12.3 s";
    summary.exitCode = -1;
    summary.result = "cancelled";
    QTest::newRow("summary, exit code not known")
        << RunLogFile::summaryLine(summary)
        << "Summary: cancelled, 10000000 bytes fetched, 4 files installed, 12.3 s";
}

void TestRunLogFile::lineTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void TestRunLogFile::linesGatheredPerTurn()
{
    // The lines of a turn are written together at its end; none is lost,
    // reordered or left without its time, however the program goes on.
    TestInstallation inst;
    inst.setMirrors({"http://127.0.0.1:1/"});
    const UpdateRun run(requestFor(7), inst.install());
    QStringList expected;
    {
        RunLogFile log;
        QVERIFY(log.open(inst.install(), &run));
        QCoreApplication::processEvents();
        expected = logLines(inst);
        QCOMPARE(expected.size(), 1); // the header

        // Each line of a text of several has its time; empty ones too.
        log.write("first\nsecond\n");
        expected << "first"
                 << "second"
                 << "";
        // Text beyond ASCII, between lines that are ASCII, as UTF-8.
        log.write(QString::fromUtf8("a\nGr\xc3\xb6\xc3\x9f"
                                    "e \xe4\xb8\xad\nb"));
        expected << "a"
                 << QString::fromUtf8("Gr\xc3\xb6\xc3\x9f"
                                      "e \xe4\xb8\xad")
                 << "b";
        QCoreApplication::processEvents();
        QCOMPARE(logLines(inst), expected);

        // Many lines in one turn reach the file before it ends: what a kill
        // loses stays small.
        const QString filler(100, QChar('x'));
        for (int i = 0; i < 2000; ++i) {
            log.write(QString("line %1 ").arg(i) + filler);
            expected << QString("line %1 ").arg(i) + filler;
        }
        QVERIFY(QFileInfo(inst.installFile("update.log")).size() > 2000 * 100 - 64 * 1024);
        QCoreApplication::processEvents();
        QCOMPARE(logLines(inst), expected);

        // The owner ends the program before the turn ends.
        log.write("just before the end");
        expected << "just before the end";
    }
    const QStringList lines = logLines(inst);
    QCOMPARE(lines.mid(0, expected.size()), expected);
    QCOMPARE(lines.size(), expected.size() + 1);
    QVERIFY2(lines.last().startsWith("Summary: interrupted"), qPrintable(lines.last()));
}

void TestRunLogFile::runsOfOneProgram()
{
    TestInstallation inst;
    TestProduct product;
    for (int i = 0; i < 8; ++i)
        product.addPlain("bin", QString("part%1.bin").arg(i), patternBytes(200 * 1024, 60 + i));
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer::Options slow;
    slow.limitRate = 64 * 1024;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    // A password in a mirror's address stays out of the header.
    inst.setMirrors({QString(web.baseUrl()).replace("http://", "http://muser:msecret@")});
    writeBytes(inst.installFile("update.log"), "the program run before\n");

    quint64 total = 0;
    {
        UpdateRun run(requestFor(7), inst.install());
        connect(&run, &UpdateRun::progress, this, [&total](quint64, quint64 t) { total = t; });
        QCOMPARE(run.start(), UpdateRun::StartResult::Started);
        QTRY_VERIFY_WITH_TIMEOUT(run.phase() == UpdateRun::Phase::Downloading, 30000);
        QTest::qWait(1500);
        run.cancel();
        // Started again in the same program: the same log, a summary per run.
        QCOMPARE(run.start(), UpdateRun::StartResult::Started);
        QVERIFY(waitForEnd(run, 60000));
        QCOMPARE(run.phase(), UpdateRun::Phase::Finished);
    }

    QCOMPARE(readBytes(inst.installFile("update.log.1")), QByteArray("the program run before\n"));
    const QStringList lines = logLines(inst);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.first().startsWith("update 3.0; command line: "), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith("; client_linux_amd64 version 7; mirrors: m0 http://"
                                    "muser@127.0.0.1:" +
                                    QString::number(web.port()) + "/7"),
             qPrintable(lines.first()));
    QVERIFY(!lines.join('\n').contains("msecret"));
    const QStringList summaries = lines.filter(QRegularExpression("^Summary: "));
    QCOMPARE(summaries.size(), 2);
    const QRegularExpression shape(
        "^Summary: (\\w+), (\\d+) bytes fetched, (\\d+) files installed, (\\d+\\.\\d) s$");
    const QRegularExpressionMatch first = shape.match(summaries[0]);
    const QRegularExpressionMatch second = shape.match(summaries[1]);
    QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(summaries.join('\n')));
    QCOMPARE(first.captured(1), QString("cancelled"));
    QCOMPARE(first.captured(3), QString("0"));
    QVERIFY(first.captured(4).toDouble() >= 1.5);
    QCOMPARE(second.captured(1), QString("finished"));
    QCOMPARE(second.captured(3), QString("8"));
    // Together the two fetched the product once: what the first had is not
    // counted again by the second.
    const quint64 fetched = first.captured(2).toULongLong() + second.captured(2).toULongLong();
    QVERIFY2(first.captured(2).toULongLong() > 0, qPrintable(summaries[0]));
    QVERIFY2(fetched >= total && fetched <= total + 8 * 200 * 1024 / 2,
             qPrintable(QString::number(total) + " " + summaries.join('\n')));
    QCOMPARE(lines.last(), summaries.last());
}

void TestRunLogFile::summaryHeldForTheExitCode()
{
    TestInstallation inst;
    // Takes the connection and never answers: the run stays under way.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(silent.serverPort())});
    {
        UpdateRun run(requestFor(7), inst.install());
        run.log()->holdSummary();
        QCOMPARE(run.start(), UpdateRun::StartResult::Started);
        run.log()->write("from the owner");
        run.cancel();
        QVERIFY(logLines(inst).filter("Summary: ").isEmpty());
        run.log()->writeSummary(2);
        run.log()->writeSummary(2);
    }
    QStringList lines = logLines(inst);
    QVERIFY(lines.contains("from the owner"));
    QCOMPARE(lines.filter("Summary: ").size(), 1);
    QVERIFY2(lines.last().startsWith("Summary: cancelled, exit code 2, 0 bytes fetched, 0 files"),
             qPrintable(lines.last()));

    // The program ends while the run goes on: the summary says so.
    {
        UpdateRun run(requestFor(7), inst.install());
        QCOMPARE(run.start(), UpdateRun::StartResult::Started);
        QTest::qWait(200);
        QVERIFY(run.isDownloading());
    }
    lines = logLines(inst);
    QVERIFY2(lines.last().startsWith("Summary: interrupted, 0 bytes fetched"),
             qPrintable(lines.last()));
}

QTEST_MAIN(TestRunLogFile)
#include "tst_runlogfile.moc"
