/*
 * Turns the argument list into a CommandLine, without network or user interaction. The number of
 * arguments picks the form: help or version text, an explicit type and version, or defaults whose
 * version is still to be looked up. An explicit form is complete or carries a refusal; a default
 * form carries the modes to try in versionLookups instead. takeVersionText later completes such a
 * request from a version text, with the same decimal rule as for typed versions.
 */
#include "app/commandlineoptions.h"

#include <QCoreApplication>

namespace
{
const QString unattendedSwitch = QStringLiteral("--nouser");
const QString defaultClientType = QStringLiteral("client_linux_amd64");

// The defaults: the default type, the version from the version server.
CommandLine defaultsWith(QList<UpdateRequest::Mode> lookups)
{
    // The request's version and mode are not set here: takeVersionText fills them once a lookup
    // has given a number.
    CommandLine line;
    line.request.clientType = defaultClientType;
    line.versionLookups = std::move(lookups);
    return line;
}
} // namespace

bool CommandLine::asksUnattended() const
{
    // While lookups are pending the request has no mode of its own yet, so the first one planned
    // speaks for the run: {Unattended, Interactive} counts as unattended, although the second try
    // would be interactive.
    if (!versionLookups.isEmpty())
        return versionLookups.first() == UpdateRequest::Mode::Unattended;
    return request.isUnattended();
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    // The program path counts too: "update client_linux_amd64 1234" has a count of 3 with the type
    // at index 1, and with "--nouser" in front it has 4 with the type at index 2.
    const qsizetype count = arguments.size();
    if (count == 2 && arguments.at(1) == QLatin1String("--help")) {
        CommandLine line;
        line.action = CommandLine::Action::Help;
        return line;
    }
    if (count == 2 && arguments.at(1) == QLatin1String("--version")) {
        CommandLine line;
        line.action = CommandLine::Action::Version;
        return line;
    }

    CommandLine line;
    if (count == 3) {
        line.request.mode = UpdateRequest::Mode::Interactive;
        // The mode is set before the parse, so a refused line still tells whether it was meant to
        // be unattended.
        line.refusal = getClientTypeVersion(&line.request, arguments, 1);
        return line;
    }
    if (count == 4 && arguments.at(1) == unattendedSwitch) {
        line.request.mode = UpdateRequest::Mode::Unattended;
        line.refusal = getClientTypeVersion(&line.request, arguments, 2);
        return line;
    }
    // "--nouser" alone that finds no version is tried once more, interactive.
    if (count == 2 && arguments.at(1) == unattendedSwitch)
        return defaultsWith({UpdateRequest::Mode::Unattended, UpdateRequest::Mode::Interactive});
    // Anything else is set aside in favour of the defaults.
    return defaultsWith({UpdateRequest::Mode::Interactive});
}

// Returns an empty text on success, else the translated refusal. The fields are written as they
// are read: after "Wrong version code" the type is already set and the version is 0, so the
// request may be used only when the result is empty.
QString getClientTypeVersion(UpdateRequest *options, const QStringList &arguments, int index)
{
    if (index < 0 || index >= arguments.size())
        return QObject::tr("No client type specified");
    options->clientType = arguments.at(index);
    if (index + 1 >= arguments.size())
        return QObject::tr("No client version specified");
    bool ok = false;
    // Base 10 is fixed, so "0x10" is refused and "010" means 10. A number beyond the range of int,
    // such as 2147483648, fails as well.
    options->version = arguments.at(index + 1).toInt(&ok, 10);
    if (!ok)
        return QObject::tr("Wrong version code");
    return QString();
}

// The mode changes only on success, which lets a caller try one mode after another on the same
// request. An empty text leaves the version alone, while a text that is no number sets it to 0.
bool takeVersionText(UpdateRequest *options, const QString &versionText, UpdateRequest::Mode mode)
{
    if (versionText.isEmpty())
        return false;
    bool ok = false;
    options->version = versionText.toInt(&ok, 10);
    if (!ok)
        return false;
    options->mode = mode;
    return true;
}

// Plain text, not passed through tr() as the refusals are. The switch and the example type are
// spelled out again here, so a change to the constants at the top has to be repeated, and the exit
// codes have to follow the code that returns them.
QString usageText()
{
    return QStringLiteral(
        "Usage:\n"
        "  update                        update to the latest version (asks the version server\n"
        "                                and the mirrors' announcement)\n"
        "  update TYPE VERSION           update to VERSION of the client type TYPE,\n"
        "                                e.g. update client_linux_amd64 1234\n"
        "  update --nouser               unattended: the latest version, no window needed,\n"
        "                                no questions, the log on standard output\n"
        "  update --nouser TYPE VERSION  unattended, to VERSION of TYPE\n"
        "  update --help                 this text\n"
        "  update --version              the updater's version\n"
        "\n"
        "Exit codes:\n"
        "  0  the update finished, every file installed and verified, or the\n"
        "     window was closed\n"
        "  1  the command line was refused, another update is running in this\n"
        "     installation, there is no display for the window, a publickey is\n"
        "     no minisign public key (nothing is fetched), or (unattended) the\n"
        "     version is older than the installed one\n"
        "  2  the installation directory cannot be written (no update.lock); and\n"
        "     unattended: the download was cancelled or failed, or could not start\n"
        "     (mirrors.ini missing, no mirror reachable, no temporary directory,\n"
        "     not enough space, a directory that the update installs into cannot\n"
        "     be written)\n"
        "  3  unattended: installing failed; the download is kept for the next run\n"
        "  4  unattended: refused for safety: no mirror served a file list signed\n"
        "     by a trusted key, or a file failed its check on every mirror\n"
        "\n"
        "Files in the installation directory, beside the updater:\n"
        "  mirrors.ini  the download mirrors\n"
        "  update.ini   the record of an interrupted download (group \"current\"),\n"
        "               the installed version (group \"installed\") and download\n"
        "               settings (group \"update\")\n"
        "               publickey=  minisign public keys (the base64 line of each\n"
        "               .pub file, comma-separated) that product lists must be\n"
        "               signed with; without any key lists are taken unsigned\n"
        "  update.log   the log of the last run (the one before: update.log.1),\n"
        "               every line with its UTC time, a summary at the end\n"
        "  update.lock  held while an update runs\n"
        "\n"
        "SIGTERM, SIGINT or SIGHUP stop an unattended run as a cancellation (exit 2),\n"
        "or during the install after the file under way (exit 3).\n");
}
