// kvl-versiond: answers the updater's UDP query for the latest versions.

#include "tools/versionserver.h"
#include "tools/versionsource.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace
{

constexpr quint16 defaultPort = 17384;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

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
        "datagrams are ignored. One line per datagram is logged on standard output.\n"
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
    parser.addOptions({portOption, bindOption, versionsOption, fileOption});

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument \"%1\"")
                              .arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(versionsOption) == parser.isSet(fileOption))
        return usageError(QStringLiteral("give either --versions or --file"));

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok, 10);
    if (!ok || port > 65535)
        return usageError(QStringLiteral("--port needs a number from 0 to 65535"));

    VersionSource source;
    if (parser.isSet(versionsOption)) {
        const QByteArray text = parser.value(versionsOption).toLatin1();
        const QString problem = VersionSource::checkText(text);
        if (!problem.isEmpty())
            return usageError(QStringLiteral("--versions: %1").arg(problem));
        source.setText(text);
    } else {
        source.setFile(parser.value(fileOption));
        const QString note = source.refresh();
        if (source.text().isEmpty()) {
            std::fprintf(stderr, "kvl-versiond: %s\n", qPrintable(note));
            return exitFailed;
        }
    }

    VersionServer server(&source);
    const QString error = server.listen(parser.value(bindOption), static_cast<quint16>(port));
    if (!error.isEmpty()) {
        std::fprintf(stderr, "kvl-versiond: %s\n", qPrintable(error));
        return exitFailed;
    }
    VersionServer::log(QStringLiteral("kvl-versiond listening on %1:%2, answering \"%3\"")
                           .arg(parser.value(bindOption))
                           .arg(server.port())
                           .arg(QString::fromLatin1(source.text())));
    return app.exec();
}
