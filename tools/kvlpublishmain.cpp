// kvl-publish: turns the directory tree of one client version into what a
// mirror serves.

#include "tools/latestannouncer.h"
#include "tools/minisignsecretkey.h"
#include "tools/passwordprompt.h"
#include "tools/productpublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QThread>

#include <cstdio>

namespace
{

// Shared by a key that does not load, a failed publish and a failed announcement; the text on
// stderr tells which.
constexpr int exitRefused = 1;
constexpr int exitUsage = 2;
// Bounds only a number given with --jobs, not the default taken from the machine.
constexpr int maxJobs = 1024;

// Each line is passed as an argument, not as the format, so a percent sign in a file name prints
// as it is.
void printLines(std::FILE *stream, const QStringList &lines)
{
    for (const QString &line : lines)
        std::fprintf(stream, "kvl-publish: %s\n", qPrintable(line));
}

// Returns the status rather than exiting, so that main() can write `return usageError(...)` at
// each check.
int usageError(const QString &text)
{
    std::fprintf(stderr, "kvl-publish: %s\nTry 'kvl-publish --help'.\n", qPrintable(text));
    return exitUsage;
}

} // namespace

// Checks the command line completely, then loads the signing key, and only then publishes or
// announces. Keep new option checks above the key, so that a typing mistake costs neither a
// password prompt nor a half-done run.
int main(int argc, char **argv)
{
    // Has to exist before QCoreApplication::arguments() is read below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvl-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes the directory <tree> of one client version for the mirrors.\n"
        "\n"
        "Writes <out>/<version>/<clientType>.ini, the product file list the updater\n"
        "reads, and every file of the tree below <out>/<version>/<group>/ under its\n"
        "path in the tree; a packed file is published gzip-compressed with \".gz\"\n"
        "appended and installed under its own name. Point a mirror's url at <out>.\n"
        "\n"
        "The tree is refused, and nothing is written, when it holds symbolic links,\n"
        "anything but plain files and directories, or names the product list cannot\n"
        "carry (control characters, backslashes, \"::\" in a packed file's name,\n"
        "invalid UTF-8, a file name too long to install) and when a file changes while\n"
        "it is read. The new version appears under <out>/<version> only once it is\n"
        "complete; --replace swaps it with the old one in one step. Working\n"
        "directories that a killed run left in <out> are removed. Then\n"
        "<out>/<clientType>.latest announces it as the latest version (signed into\n"
        ".latest.minisig with --sign-key), unless a later one is announced there\n"
        "already.\n"
        "\n"
        "Exit status: 0 published, 1 refused or failed, 2 wrong command line."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("tree"),
                                 QStringLiteral("Directory holding the files as installed."));
    parser.addPositionalArgument(QStringLiteral("out"),
                                 QStringLiteral("Directory the mirror serves; created if needed."));
    parser.addPositionalArgument(QStringLiteral("version"),
                                 QStringLiteral("Client version number, in decimal."));
    parser.addPositionalArgument(QStringLiteral("clientType"),
                                 QStringLiteral("Client type, e.g. client_linux_amd64."));

    // The default given here is what value() returns when the option is absent, so the group needs
    // no isSet() test later.
    const QCommandLineOption groupOption(
        QStringLiteral("group"),
        QStringLiteral("Name of the product list's group and of the directory below "
                       "<out>/<version> that holds the files (default: files)."),
        QStringLiteral("name"), QStringLiteral("files"));
    const QCommandLineOption packSuffixOption(
        QStringLiteral("pack-suffix"),
        QStringLiteral("Pack files whose name ends with <suffix> (case-sensitive, e.g. .dat); "
                       "may be given more than once."),
        QStringLiteral("suffix"));
    const QCommandLineOption packMinSizeOption(
        QStringLiteral("pack-min-size"),
        QStringLiteral("Pack files of at least <bytes> bytes (0 packs every file)."),
        QStringLiteral("bytes"));
    // Repeatable, and the order matters: the first list that has a file decides whether its
    // published bytes can be reused.
    const QCommandLineOption previousOption(
        QStringLiteral("previous"),
        QStringLiteral("Product list of the version before; the files it installs that "
                       "this version no longer has go into the \"delete\" group. Give it "
                       "once per earlier version that installations may still have. A file "
                       "whose size and content are those the first list that has it records "
                       "is published as a hard link to (or a copy of) the bytes published "
                       "then, without packing it again. A file whose content differs from "
                       "that version's also gets a zstd delta from it in "
                       "<version>/deltas/<old>/, listed in <clientType>.deltas.ini, when the "
                       "delta is at most half the file's published size."),
        QStringLiteral("ini"));
    const QCommandLineOption replaceOption(
        QStringLiteral("replace"),
        QStringLiteral("Replace <out>/<version> when it exists (it is swapped only once the "
                       "new one is complete)."));
    const QCommandLineOption noDeltasOption(
        QStringLiteral("no-deltas"),
        QStringLiteral("Make no deltas from the --previous versions."));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("Show no progress on the terminal."));
    const QCommandLineOption signKeyOption(
        QStringLiteral("sign-key"),
        QStringLiteral("Sign <clientType>.ini with this minisign secret key (from \"minisign "
                       "-G\") into <clientType>.ini.minisig. A password-protected key takes "
                       "its password from KVL_SIGN_PASSWORD or asks on the terminal."),
        QStringLiteral("file"));
    const QCommandLineOption expiresDaysOption(
        QStringLiteral("expires-days"),
        QStringLiteral("With --sign-key: the signature expires <days> days from now (the "
                       "list's: never by default; <out>/<clientType>.latest's: 7 days)."),
        QStringLiteral("days"));
    const QCommandLineOption jobsOption(
        QStringLiteral("jobs"),
        QStringLiteral("Pack, hash and make deltas of <n> files at the same time (default: "
                       "the number of cores)."),
        QStringLiteral("n"));
    const QCommandLineOption announceOption(
        QStringLiteral("announce"),
        QStringLiteral("Publish nothing; announce the published <version> again in "
                       "<out>/<clientType>.latest (arguments: <out> <clientType>). Run it "
                       "before the announcement expires."),
        QStringLiteral("version"));
    // An option missing from this list is unknown to parse() and makes the command line fail.
    // --help is not in it because addHelpOption() has added it already.
    parser.addOptions({groupOption, packSuffixOption, packMinSizeOption, previousOption,
                       replaceOption, noDeltasOption, jobsOption, quietOption, signKeyOption,
                       expiresDaysOption, announceOption});

    // parse() instead of process(), which would end the program itself with status 1 on a bad
    // option; this way it is exitUsage.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // parse() does not act on --help by itself. Tested before the arguments are counted, so that
    // --help works alone; showHelp() ends the process.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    const QStringList positional = parser.positionalArguments();
    const bool announceOnly = parser.isSet(announceOption);
    // The version is the option's value and not a positional argument: "--announce 7 out
    // client_linux_amd64" leaves two.
    if (announceOnly && positional.size() != 2)
        return usageError(QStringLiteral("--announce expects <out> <clientType>, got %1 arguments")
                              .arg(positional.size()));
    if (!announceOnly && positional.size() != 4)
        return usageError(
            QStringLiteral("expected <tree> <out> <version> <clientType>, got %1 arguments")
                .arg(positional.size()));

    ProductPublisher::Options options;
    if (announceOnly) {
        // The tree stays unset, as nothing is published in this mode. The options below are still
        // checked, so a bad --jobs is refused here too.
        options.out = positional.at(0);
        options.version = parser.value(announceOption);
        options.clientType = positional.at(1);
        // Only the verdict is wanted; the version stays the text that was typed. "abc", "0x10",
        // "-1" and numbers above 4294967295 are refused.
        bool decimal = false;
        (void)options.version.toUInt(&decimal, 10);
        if (!decimal)
            return usageError(QStringLiteral("--announce needs a version number in decimal"));
    } else {
        options.tree = positional.at(0);
        options.out = positional.at(1);
        options.version = positional.at(2);
        options.clientType = positional.at(3);
    }
    options.group = parser.value(groupOption);
    // values() collects every occurrence in the order given, where value() would return only the
    // last.
    options.packSuffixes = parser.values(packSuffixOption);
    for (const QString &suffix : std::as_const(options.packSuffixes)) {
        // Every name ends with the empty text, so an empty suffix would select all files. To pack
        // everything on purpose there is --pack-min-size 0.
        if (suffix.isEmpty())
            return usageError(QStringLiteral("--pack-suffix needs a non-empty suffix"));
    }
    // Left at its default when the option is absent, because 0 is a real choice that packs every
    // file. toLongLong() accepts "-5", hence the separate test for negative numbers.
    if (parser.isSet(packMinSizeOption)) {
        bool ok = false;
        options.packMinSize = parser.value(packMinSizeOption).toLongLong(&ok, 10);
        if (!ok || options.packMinSize < 0)
            return usageError(QStringLiteral("--pack-min-size needs a number of bytes"));
    }
    options.jobs = QThread::idealThreadCount();
    if (parser.isSet(jobsOption)) {
        bool ok = false;
        options.jobs = parser.value(jobsOption).toInt(&ok, 10);
        // 0 and 1025 are refused, 1 and 1024 are accepted.
        if (!ok || options.jobs < 1 || options.jobs > maxJobs)
            return usageError(QStringLiteral("--jobs needs a number from 1 to %1").arg(maxJobs));
    }
    options.previousInis = parser.values(previousOption);
    options.replace = parser.isSet(replaceOption);
    // The lists from --previous are still passed on with --no-deltas, as they also serve the
    // "delete" group and the reuse of published bytes.
    options.deltas = !parser.isSet(noDeltasOption);
    options.progress = !parser.isSet(quietOption);

    LatestAnnouncer::Options announcement;
    // Takes the same directory, version and client type as the publish, in either mode, so the two
    // cannot disagree.
    announcement.out = options.out;
    announcement.version = options.version;
    announcement.clientType = options.clientType;
    // This default concerns the announcement alone; the list's own signature gets a date only from
    // --expires-days.
    announcement.expires = QDateTime::currentDateTimeUtc().addDays(7);
    if (parser.isSet(expiresDaysOption)) {
        bool ok = false;
        const int days = parser.value(expiresDaysOption).toInt(&ok, 10);
        // The date is part of a signature, so it is refused without a key instead of being
        // silently dropped. 0 days would expire at once.
        if (!ok || days < 1 || !parser.isSet(signKeyOption))
            return usageError(
                QStringLiteral("--expires-days needs --sign-key and a number of days above 0"));
        options.signatureExpires = QDateTime::currentDateTimeUtc().addDays(days);
        // One option sets both dates: with --expires-days 30 the list's signature and the
        // announcement end at the same moment, 30 days from now in UTC.
        announcement.expires = options.signatureExpires;
    }

    // Loaded before anything is written, so that a wrong password leaves no trace.
    MinisignSecretKey signingKey;
    if (parser.isSet(signKeyOption)) {
        const QString keyPath = parser.value(signKeyOption);
        // The password is passed as a function, not as text, so that load() calls for it; keyPath
        // is captured by reference and outlives the call.
        if (!signingKey.load(keyPath,
                             [&keyPath] { return PasswordPrompt::signingPassword(keyPath); })) {
            printLines(stderr, {QStringLiteral("refusing to publish: ") + signingKey.error()});
            return exitRefused;
        }
        // Both option sets only point to the key, which therefore has to live in main() until the
        // publisher and the announcer are done. Without --sign-key the pointers keep their
        // defaults.
        options.signingKey = &signingKey;
        announcement.signingKey = &signingKey;
    }

    // Leaves before a publisher is created, so this mode cannot touch the published files. It also
    // skips the comparison with the announced version below: an explicit --announce names the
    // version to announce.
    if (announceOnly) {
        LatestAnnouncer announcer(announcement);
        if (!announcer.announce()) {
            printLines(stderr, {QStringLiteral("refusing to announce: ") + announcer.error()});
            return exitRefused;
        }
        return 0;
    }

    // Never freed: taking apart the tables of 100,000 files entry by entry
    // costs a large part of a small update's run, and the process ends right
    // after with every file it wrote closed and synced. Held by a static so
    // that leak checkers see it as kept, not lost.
    static ProductPublisher *const publisher = new ProductPublisher(options);
    // A failed publish returns before the announcement, so clients are not pointed to a version
    // that was not completed.
    if (!publisher->publish()) {
        printLines(stderr, publisher->errors());
        return exitRefused;
    }
    // Warnings go to stderr and leave the exit status alone; stdout carries just the summary,
    // which a script can capture.
    printLines(stderr, publisher->warnings());
    std::fputs(qPrintable(publisher->summary()), stdout);

    // An earlier version published late leaves a later announcement alone.
    const QString announced = LatestAnnouncer::announcedVersion(options.out, options.clientType);
    // Compared as numbers, since as text "9" would come after "10". With 10 announced, publishing
    // 9 leaves it in place; publishing 10 again, as with --replace, announces it anew with a fresh
    // expiry. An announced text that is no number counts as 0 and gives way to any version above
    // it.
    if (!announced.isEmpty() && announced.toULongLong() > options.version.toULongLong()) {
        printLines(stderr,
                   {QStringLiteral("%1 stays announced as the latest version").arg(announced)});
        // Still a success: the version asked for has been published.
        return 0;
    }
    // Comes last, when the version it names is already in place for the mirrors.
    LatestAnnouncer announcer(announcement);
    if (!announcer.announce()) {
        printLines(stderr, {announcer.error()});
        // The version stays published even though the status is 1; running again with --announce
        // makes up for the announcement alone.
        return exitRefused;
    }
    return 0;
}
