/*
 * Checks how command-line arguments turn into an update request. parseCommandLine() reads the
 * arguments without network traffic, then completeFromVersionServer() fills in what is still open
 * by asking a UDP fixture; the tests compare the request, the refusal text and the number of
 * datagrams that reached the fixture. Further tests cover the help and version actions with the
 * usage text, and getClientTypeVersion() called directly on a list. The fixture is built anew for
 * a row, so request counts don't carry over.
 */
#include "app/commandlineoptions.h"
#include "app/defaultversion.h"
#include "app/updatechecker.h"
#include "tests/support/versionserverfixture.h"

#include <QtTest>

#include <memory>

namespace
{
// Answers sends the row's reply, Silent takes requests without replying, and Absent means a port
// where nobody listens, so no fixture exists and no requests can be counted.
enum class Server { Answers, Silent, Absent };

// Just the beginning of the refusal: acceptedForms() compares with startsWith(), so the rest may
// vary with host and port.
const char *const noAnswer = "Couldn't get the latest client version: the version server";
const char *const noDefaults = "Can't detect default parameters";
} // namespace
// QFETCH and addColumn() carry values in a QVariant, which needs the type registered. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(CommandLine::Action)

// The command line against a version server; the defaults take the server's
// version (an installation without mirrors: no announcement).
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void acceptedForms_data();
    void acceptedForms();
    void helpAndVersion_data();
    void helpAndVersion();
    void typeAndVersionFromList_data();
    void typeAndVersionFromList();

private:
    QTemporaryDir installation;
};

void TestCommandLine::initTestCase()
{
    QVERIFY(installation.isValid());
}

void TestCommandLine::acceptedForms_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Server>("server");
    QTest::addColumn<QByteArray>("reply");
    // The refusal, or its beginning; empty when the request is complete.
    QTest::addColumn<QString>("result");
    // A plain int, cast back to UpdateRequest::Mode when compared: 0 when the defaults couldn't be
    // found, 1 for a request where --nouser isn't in force, 2 where it is.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("clientType");
    QTest::addColumn<int>("version");
    // Datagrams the fixture must have received, repeats included.
    QTest::addColumn<int>("queries");

    const QString type = "client_linux_amd64";
    const QByteArray reply = "1234,2,3";
    // clang-format off
    QTest::newRow("none, answer")
        << QStringList{} << Server::Answers << reply << "" << 1 << type << 1234 << 1;
    QTest::newRow("none, silent: three tries")
        << QStringList{} << Server::Silent << reply << noAnswer << 0 << type << 0 << 3;
    QTest::newRow("none, absent")
        << QStringList{} << Server::Absent << reply << noAnswer << 0 << type << 0 << 0;
    // The first field, "12a", is no number. An answer did arrive, so the refusal differs from that
    // for a silent server and there is no second try.
    QTest::newRow("none, answer not a number")
        << QStringList{} << Server::Answers << QByteArray("12a,2") << noDefaults << 0 << type
        << 0 << 1;
    QTest::newRow("none, empty answer")
        << QStringList{} << Server::Answers << QByteArray() << noDefaults << 0 << type << 0 << 1;
    QTest::newRow("--nouser, answer")
        << QStringList{"--nouser"} << Server::Answers << reply << "" << 2 << type << 1234 << 1;
    // Two lookups of three tries: 2 * 3 = 6 datagrams.
    QTest::newRow("--nouser, silent: asked twice")
        << QStringList{"--nouser"} << Server::Silent << reply << noAnswer << 0 << type << 0 << 6;
    // An empty reply ends a lookup at its first try, so two lookups cost two datagrams here
    // instead of six.
    QTest::newRow("--nouser, empty answer: asked twice")
        << QStringList{"--nouser"} << Server::Answers << QByteArray() << noDefaults << 0 << type
        << 0 << 2;
    QTest::newRow("other single argument")
        << QStringList{"-x"} << Server::Answers << reply << "" << 1 << type << 1234 << 1;
    // With type and version both given nothing is left to ask: zero queries although the server
    // would answer.
    QTest::newRow("type version")
        << QStringList{"client_other", "12"} << Server::Answers << reply << "" << 1
        << "client_other" << 12 << 0;
    // The sign is accepted; the range of the version isn't checked at this stage.
    QTest::newRow("negative version")
        << QStringList{type, "-5"} << Server::Answers << reply << "" << 1 << type << -5 << 0;
    // A bad version is refused, not replaced by the server's answer. The type and the mode are
    // already set by then; the version stays 0.
    QTest::newRow("bad version")
        << QStringList{type, "12a"} << Server::Answers << reply << "Wrong version code" << 1
        << type << 0 << 0;
    // Two arguments are read as type and version whatever they look like, so the option's name
    // ends up as the client type and the mode is 1.
    QTest::newRow("--nouser 12: taken as type")
        << QStringList{"--nouser", "12"} << Server::Answers << reply << "" << 1 << "--nouser"
        << 12 << 0;
    QTest::newRow("--nouser type version")
        << QStringList{"--nouser", type, "12"} << Server::Absent << reply << "" << 2 << type
        << 12 << 0;
    QTest::newRow("--nouser type bad version")
        << QStringList{"--nouser", type, "12a"} << Server::Answers << reply
        << "Wrong version code" << 2 << type << 0 << 0;
    // The option is case-sensitive. Three arguments that don't begin with exactly --nouser are
    // dropped as a whole: the default type returns and 1234 comes from the server.
    QTest::newRow("--NOUSER type version: set aside")
        << QStringList{"--NOUSER", "client_other", "12"} << Server::Answers << reply << "" << 1
        << type << 1234 << 1;
    QTest::newRow("-x type version: set aside")
        << QStringList{"-x", "client_other", "12"} << Server::Answers << reply << "" << 1 << type
        << 1234 << 1;
    QTest::newRow("four arguments: set aside")
        << QStringList{"--nouser", "client_other", "12", "extra"} << Server::Answers << reply
        << "" << 1 << type << 1234 << 1;
    // clang-format on
}

void TestCommandLine::acceptedForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(Server, server);
    QFETCH(QByteArray, reply);
    QFETCH(QString, result);
    QFETCH(int, mode);
    QFETCH(QString, clientType);
    QFETCH(int, version);
    QFETCH(int, queries);

    // By name: where "localhost" also has ::1, nobody listens there and the
    // answer comes from 127.0.0.1.
    LatestVersionLookup::Sources sources;
    sources.host = "localhost";
    sources.rootPath = installation.path();
    std::unique_ptr<VersionServerFixture> fixture;
    if (server != Server::Absent) {
        fixture = std::make_unique<VersionServerFixture>();
        QVERIFY(fixture->isListening());
        sources.port = fixture->port();
        if (server == Server::Answers)
            fixture->answerWith(reply);
        else
            fixture->staySilent();
    } else {
        sources.port = VersionServerFixture::unusedPort();
    }
    // Read without asking anybody; then the version server, if named.
    CommandLine line = parseCommandLine(QStringList{"/opt/korvalink/update"} + arguments);
    QCOMPARE(line.action, CommandLine::Action::Update);
    // The size test comes first, so first() isn't called on an empty list. {"--nouser", "12"} has
    // size 2 and gives false, in line with its row.
    const bool unattended =
        (arguments.size() == 1 || arguments.size() == 3) && arguments.first() == "--nouser";
    QCOMPARE(line.asksUnattended(), unattended);
    // Zero here means that the count compared below stems from completeFromVersionServer() alone.
    if (fixture)
        QCOMPARE(fixture->requests().size(), 0);
    const QString text = completeFromVersionServer(&line, sources);

    // The empty case needs its own test: startsWith("") is true for any text and would let an
    // unexpected refusal pass.
    QVERIFY2(result.isEmpty() ? text.isEmpty() : text.startsWith(result), qPrintable(text));
    QCOMPARE(line.refusal, text);
    const UpdateRequest &options = line.request;
    QCOMPARE(options.mode, UpdateRequest::Mode(mode));
    QCOMPARE(options.clientType, clientType);
    QCOMPARE(options.version, version);
    // How the version was chosen, for the run's log.
    if (result.isEmpty() && queries > 0)
        QCOMPARE(options.notes, QStringList{QStringLiteral("Latest version 1234 from the version "
                                                           "server localhost:%1")
                                                .arg(sources.port)});
    if (fixture) {
        const QList<QByteArray> requests = fixture->requests();
        QCOMPARE(requests.size(), queries);
        // Two bytes, the digit 2 and a NUL. The length is given because the constructor would
        // otherwise stop before the NUL.
        for (const QByteArray &request : requests)
            QCOMPARE(request, QByteArray("2\0", 2));
    }
}

void TestCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::newRow("--help") << QStringList{"--help"} << CommandLine::Action::Help;
    QTest::newRow("--version") << QStringList{"--version"} << CommandLine::Action::Version;
    // Anything else with them is an update as before: the defaults.
    QTest::newRow("--help x: type and version")
        << QStringList{"--help", "x"} << CommandLine::Action::Update;
    QTest::newRow("--nouser --help")
        << QStringList{"--nouser", "--help", "x"} << CommandLine::Action::Update;
    QTest::newRow("-h") << QStringList{"-h"} << CommandLine::Action::Update;
}

void TestCommandLine::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);
    const CommandLine line = parseCommandLine(QStringList{"update"} + arguments);
    QCOMPARE(line.action, action);
    // Neither action needs a version, so the parser must leave nothing to look up and nothing
    // refused.
    if (action != CommandLine::Action::Update) {
        QVERIFY(line.versionLookups.isEmpty());
        QVERIFY(line.refusal.isEmpty());
    }
    const QString usage = usageText();
    for (const char *part : {"update --nouser TYPE VERSION", "mirrors.ini", "update.ini",
                             "update.lock", "Exit codes:", "publickey=", "SIGTERM"})
        QVERIFY2(usage.contains(part), part);
}

void TestCommandLine::typeAndVersionFromList_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Position of the type in the list; the version is expected right after it. With index 1, "p"
    // is skipped, "t" is the type and "7" the version.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("clientType");
    QTest::addColumn<int>("version");

    QTest::newRow("both") << QStringList{"p", "t", "7"} << 1 << ""
                          << "t" << 7;
    QTest::newRow("no type") << QStringList{"p"} << 1 << "No client type specified"
                             << "" << 0;
    QTest::newRow("no version") << QStringList{"p", "t"} << 1 << "No client version specified"
                                << "t" << 0;
    // A leading plus sign is part of a valid number: "+8" gives 8.
    QTest::newRow("plus sign") << QStringList{"p", "t", "+8"} << 1 << ""
                               << "t" << 8;
    // Decimal digits are expected, so this isn't read as 16.
    QTest::newRow("hexadecimal") << QStringList{"p", "t", "0x10"} << 1 << "Wrong version code"
                                 << "t" << 0;
    // 4294967296 is 2^32. Cut to 32 bits it would be 0, the same as the untouched version, so the
    // refusal text is what shows that it was rejected.
    QTest::newRow("beyond 32 bits")
        << QStringList{"p", "t", "4294967296"} << 1 << "Wrong version code"
        << "t" << 0;
    // An empty string is a version that is present but wrong, unlike the missing one above.
    QTest::newRow("empty") << QStringList{"p", "t", ""} << 1 << "Wrong version code"
                           << "t" << 0;
}

void TestCommandLine::typeAndVersionFromList()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, index);
    QFETCH(QString, result);
    QFETCH(QString, clientType);
    QFETCH(int, version);

    UpdateRequest options;
    QCOMPARE(getClientTypeVersion(&options, arguments, index), result);
    // The type is stored before the version is examined, so it is filled even in rows where the
    // version is refused.
    QCOMPARE(options.clientType, clientType);
    QCOMPARE(options.version, version);
}

QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
