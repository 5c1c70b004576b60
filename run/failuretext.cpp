/*
 * Maps each kind of failure to one translated sentence and fills in its paths, sizes and counts.
 * sentence() first brings the detail into printable form with oneLine(), then chooses the text by
 * kind; keys go through shortKey().
 */
#include "run/failuretext.h"

#include "core/passwordredaction.h"
#include "core/sizeformat.h"

#include <QDir>

namespace
{
constexpr int keyShown = 16;

// One line, without a URL's password.
QString oneLine(const QString &text)
{
    // simplified() turns line breaks and runs of whitespace into single spaces, so the password
    // removal sees one line.
    return withoutUrlPasswords(text.simplified());
}
} // namespace

QString FailureText::shortKey(const QString &key)
{
    // A key of 16 characters is shown whole; one of 17 becomes its first 16 and three dots.
    return key.size() <= keyShown ? key : key.left(keyShown) + QStringLiteral("...");
}

QString FailureText::sentence(const RunFailure &failure, int version)
{
    const QString detail = oneLine(failure.detail);
    // There is no default label, so a compiler can warn when a new kind has no case here.
    switch (failure.kind) {
    case RunFailure::Kind::None:
        break;
    case RunFailure::Kind::MirrorsMissing:
        return tr("%1 is missing, cannot proceed. Reinstall the client to restore it.")
            .arg(failure.path);
    case RunFailure::Kind::NoTemporaryDirectory:
        return tr("Unable to get temp directory in %1. Check that it can be written or set "
                  "tempdir= in update.ini.")
            .arg(QDir::toNativeSeparators(failure.path));
    case RunFailure::Kind::UnusableKey:
        // For this kind failure.path carries the key itself, not a path, so it must go through
        // shortKey().
        if (failure.builtIn)
            return tr("Unusable built-in publickey: %1").arg(shortKey(failure.path));
        return tr("Unusable publickey in update.ini: %1").arg(shortKey(failure.path));
    case RunFailure::Kind::NoMirrorListed:
        return tr("%1 lists no mirror. Add one or reinstall the client.").arg(failure.path);
    case RunFailure::Kind::NoMirrorReachable:
        // Without a detail a sentence of its own is used, as the other would show empty brackets.
        if (detail.isEmpty())
            return tr("No mirror could be reached. Check the network connection or try again "
                      "later.");
        return tr("No mirror could be reached (%1). Check the network connection or try again "
                  "later.")
            .arg(detail);
    case RunFailure::Kind::RefusedForSafety:
        // The detail is filled in last: a "%1" inside it would otherwise be taken for a
        // placeholder by the next arg().
        return tr("The file list of version %1 is not signed by a trusted key (%2). Nothing was "
                  "installed.")
            .arg(version)
            .arg(detail);
    case RunFailure::Kind::FileRefusedForSafety:
        return tr("A file of version %1 does not match its signed list on any mirror (%2). "
                  "Nothing was installed.")
            .arg(version)
            .arg(detail);
    case RunFailure::Kind::DownloadDirectory:
        // Both texts go into one arg() call, which replaces them in a single pass, so a "%2" in
        // the path stays as it is.
        return tr("The download could not be stored in %1 (%2). Check the disk or set tempdir= "
                  "in update.ini.")
            .arg(failure.path, detail);
    case RunFailure::Kind::NotEnoughSpace:
        return tr("Not enough free space in %1: %2 needed, %3 free. Free some space or set "
                  "tempdir= in update.ini.")
            .arg(QDir::toNativeSeparators(failure.path), SizeFormat::binary(failure.needed),
                 SizeFormat::binary(failure.available));
    case RunFailure::Kind::InstallNoSpace:
        return tr("There is no room to install the update (%1). Free some space and press Retry.")
            .arg(detail);
    case RunFailure::Kind::InstallListUnreadable:
        return tr("The downloaded file list could not be read. Press Retry to fetch it again.");
    case RunFailure::Kind::InstallFailed:
        // One file is named only when both its path and its reason are known. Otherwise the count
        // and the general detail are shown, such as "3 file(s) could not be installed: ...".
        // fileReason is separate from detail and needs its own oneLine().
        if (!failure.file.isEmpty() && !failure.fileReason.isEmpty())
            return tr("%1 could not be replaced: %2. Close programs that use it and press Retry.")
                .arg(failure.file, oneLine(failure.fileReason));
        return tr("%1 file(s) could not be installed: %2. Close programs that use them and "
                  "press Retry.")
            .arg(failure.count)
            .arg(detail);
    case RunFailure::Kind::InstallStopped:
        return tr("Installing stopped. The next start installs the rest.");
    case RunFailure::Kind::InstallNotDurable:
        // The detail is the whole message here, so it is neither wrapped nor translated.
        return detail;
    }
    // Reached for None, which has no sentence of its own, and gives an empty text if there is no
    // detail.
    return detail;
}
