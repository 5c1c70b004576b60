// kvl-versiond: answers the updater's UDP query for the latest versions.

#include "tools/serverlog.h"
#include "tools/versionserver.h"
#include "tools/versionsource.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace
{

// Turns the command line into server settings and one source for the versions text, then serves
// until SIGINT, SIGTERM or SIGHUP arrives. Options are checked in turn and the first bad one ends
// the run with status 2; a source or socket that cannot be used ends it with 1. While the server
// runs, the main thread waits for a signal and calls tick(). The signal mask must be set before
// the log and the server exist, and the server is stopped before the log is flushed.
constexpr quint16 defaultPort = 17384;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// Gives back the exit status, so that main() can report a wrong option and leave in one return
// statement.
int usageError(const QString &text)
{
    std::fprintf(stderr, "kvl-versiond: %s\nTry 'kvl-versiond --help'.\n", qPrintable(text));
    return exitUsage;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvl-versiond"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Answers the updater's version query: every UDP datagram that is exactly the\n"
        "two bytes \"2\" and NUL gets one datagram back with the versions text\n"
        "\"client,server,apps\" (the updater installs the client version). Other\n"
        "datagrams are dropped, and counted in the log once a second. One line per\n"
        "answer is logged on standard output, unless --quiet; lines that the log\n"
        "cannot take at once are dropped and counted.\n"
        "\n"
        "Each source address gets at most --rate answers per second, with bursts\n"
        "of --burst; the others are dropped and counted.\n"
        "\n"
        "With --file the text is the first line of the file that is neither blank nor\n"
        "a comment (#); the file is read again whenever it changes, and while its\n"
        "content is unusable the last good text is kept. A text holds at most 31\n"
        "printable ASCII bytes and starts with a decimal client version.\n"
        "\n"
        "Exit status: 1 when it cannot start, 2 for a wrong command line."));
    parser.addHelpOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("UDP port to listen on (default 17384; 0 picks a free port, which the "
                       "first line of the log names)."),
        QStringLiteral("N"), QString::number(defaultPort));
    const QCommandLineOption bindOption(
        QStringLiteral("bind"), QStringLiteral("IPv4 address to listen on (default 127.0.0.1)."),
        QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption versionsOption(QStringLiteral("versions"),
                                            QStringLiteral("The versions text, e.g. 1234,1,1."),
                                            QStringLiteral("client,server,apps"));
    const QCommandLineOption fileOption(QStringLiteral("file"),
                                        QStringLiteral("Read the versions text from file F."),
                                        QStringLiteral("F"));
    const QCommandLineOption threadsOption(
        QStringLiteral("threads"),
        QStringLiteral("Worker threads, each with a socket of its own on the port (default 1)."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption rateOption(
        QStringLiteral("rate"),
        QStringLiteral("Answers per second for one source address (default 20; 0: no limit)."),
        QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption burstOption(
        QStringLiteral("burst"),
        QStringLiteral("Answers that one source address may have at once (default 40)."),
        QStringLiteral("N"), QStringLiteral("40"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("Log no line per answer."));
    parser.addOptions({portOption, bindOption, versionsOption, fileOption, threadsOption,
                       rateOption, burstOption, quietOption});

    // parse() leaves the error to the caller, where process() would itself exit with status 1;
    // this keeps status 2 for a wrong command line.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // showHelp() ends the process, so --help works without the options demanded below.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument \"%1\"")
                              .arg(parser.positionalArguments().constFirst()));
    // Equal answers mean both options or neither; exactly one source must be named.
    if (parser.isSet(versionsOption) == parser.isSet(fileOption))
        return usageError(QStringLiteral("give either --versions or --file"));

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok, 10);
    // The upper bound keeps the later cast to quint16 exact: 65536 would wrap to 0 there and pick
    // a free port.
    if (!ok || port > 65535)
        return usageError(QStringLiteral("--port needs a number from 0 to 65535"));

    VersionServer::Settings settings;
    settings.threads = parser.value(threadsOption).toInt(&ok, 10);
    if (!ok || settings.threads < 1 || settings.threads > 256)
        return usageError(QStringLiteral("--threads needs a number from 1 to 256"));
    settings.rate = parser.value(rateOption).toDouble(&ok);
    // Zero is let through because it means no limit, whereas a burst below 1 is refused.
    if (!ok || settings.rate < 0)
        return usageError(QStringLiteral("--rate needs a number of 0 or more"));
    settings.burst = parser.value(burstOption).toDouble(&ok);
    if (!ok || settings.burst < 1)
        return usageError(QStringLiteral("--burst needs a number of 1 or more"));
    settings.quiet = parser.isSet(quietOption);

    VersionSource source;
    if (parser.isSet(versionsOption)) {
        const QByteArray text = parser.value(versionsOption).toLatin1();
        // checkText() returns the reason for a refusal; an empty string means that the text can be
        // used.
        const QString problem = VersionSource::checkText(text);
        if (!problem.isEmpty())
            return usageError(QStringLiteral("--versions: %1").arg(problem));
        source.setText(text);
    } else {
        source.setFile(parser.value(fileOption));
        QString note = source.refresh();
        // A file that is being written is waited for until it has settled.
        for (int look = 0; source.text().isEmpty() && note.isEmpty() && look < 60; ++look) {
            // Sixty looks, 50 ms apart, wait about 3 seconds at most. A text ends the wait early,
            // and so does a note.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            note = source.refresh();
        }
        if (source.text().isEmpty()) {
            std::fprintf(stderr, "kvl-versiond: %s\n", qPrintable(note));
            return exitFailed;
        }
    }

    // A log reader that went away must not end the server; the signals
    // that end it are taken by the main thread alone, so that the workers
    // and the log's writer are not interrupted by them.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    // New threads inherit this mask, so it is set before the log and the server are made. A
    // blocked signal stays pending: one that arrives during start-up is still taken by
    // sigtimedwait() later.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    ServerLog log;
    // The server is given pointers to the source and the log; declared last, it is destroyed
    // first.
    VersionServer server(&source, &log, settings);
    const QString error = server.listen(parser.value(bindOption), static_cast<quint16>(port));
    if (!error.isEmpty()) {
        std::fprintf(stderr, "kvl-versiond: %s\n", qPrintable(error));
        return exitFailed;
    }
    // The port comes from the server and not from the option, since port 0 leaves the choice to
    // the system. The text is filled in last, so that a percent sign in it cannot be taken for a
    // placeholder.
    log.line(QStringLiteral("kvl-versiond listening on %1:%2, answering \"%3\"")
                 .arg(parser.value(bindOption))
                 .arg(server.port())
                 .arg(QString::fromLatin1(source.text())));
    log.line(QStringLiteral("%1 threads, receive buffer %2 bytes, %3")
                 .arg(settings.threads)
                 .arg(server.receiveBuffer())
                 .arg(settings.rate > 0 ? QStringLiteral("at most %1 answers/s per source "
                                                         "address in bursts of %2")
                                              .arg(settings.rate)
                                              .arg(settings.burst)
                                        : QStringLiteral("no limit per source address")));
    // Comes after the two lines above, so that the log opens with the port, as the help text
    // promises.
    server.start();

    const timespec second = {1, 0};
    int signal = 0;
    while (signal <= 0) {
        // Returns the signal's number, or -1 after a second without one, so the loop ticks about
        // once a second. SIGTERM, for example, gives 15: tick() runs once more and the loop ends.
        signal = sigtimedwait(&ending, nullptr, &second);
        server.tick();
    }
    server.stop();
    // Ticks once more now that the server is stopped; the closing line follows, and flush() comes
    // last so that it covers both.
    server.tick();
    log.line(QStringLiteral("kvl-versiond stopped by signal %1").arg(signal));
    log.flush(1000);
    return 0;
}
