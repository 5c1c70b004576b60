#include "app/commandlineoptions.h"

#include "app/updatechecker.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>

namespace
{
const QString unattendedSwitch = QStringLiteral("--nouser");
} // namespace

bool isUnattendedCommandLine(const QStringList &arguments)
{
    return (arguments.size() == 2 || arguments.size() == 4) && arguments.at(1) == unattendedSwitch;
}

QString parseCommandLineOptions(UpdateRequest *options, QString fallback)
{
    return parseCommandLineArguments(options, QCoreApplication::arguments(), fallback);
}

QString parseCommandLineArguments(UpdateRequest *options, const QStringList &arguments,
                                  const QString &fallback)
{
    const qsizetype count = arguments.size();
    if (count < 2 || count > 4) {
        if (getDefaultParameters(options, fallback))
            return QString();
        return QObject::tr("Can't detect default parameters");
    }

    QString result;
    options->mode = UpdateRequest::Mode::Undecided;
    if (count == 3) {
        options->mode = UpdateRequest::Mode::Interactive;
        result = getClientTypeVersion(options, arguments, 1);
    } else if (count == 4) {
        if (arguments.at(1) == unattendedSwitch) {
            options->mode = UpdateRequest::Mode::Unattended;
            result = getClientTypeVersion(options, arguments, 2);
        }
    } else if (arguments.at(1) == unattendedSwitch) {
        if (getDefaultParameters(options, fallback))
            options->mode = UpdateRequest::Mode::Unattended;
    }

    // An unrecognised command line is set aside in favour of the defaults.
    if (options->mode == UpdateRequest::Mode::Undecided) {
        if (getDefaultParameters(options, fallback))
            return QString();
        return QObject::tr("Can't detect default parameters");
    }
    return result;
}

QString getClientTypeVersion(UpdateRequest *options, const QStringList &arguments, int index)
{
    if (index < 0 || index >= arguments.size())
        return QObject::tr("No client type specified");
    options->clientType = arguments.at(index);
    if (index + 1 >= arguments.size())
        return QObject::tr("No client version specified");
    bool ok = false;
    options->version = arguments.at(index + 1).toInt(&ok, 10);
    if (!ok)
        return QObject::tr("Wrong version code");
    return QString();
}

bool getDefaultParameters(UpdateRequest *options, QString fallback)
{
    options->clientType = QStringLiteral("client_linux_amd64");

    QString versionText;
    UpdateChecker checker;
    if (checker.checkUpdate()) {
        versionText = QString::fromLatin1(checker.getClientVersion());
    } else {
        const QString text = QObject::tr("Failed to query latest client\n"
                                         "version from update server.");
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        QMessageBox::warning(nullptr, QObject::tr("Error"), text, QMessageBox::Ok);
        versionText = fallback;
    }

    if (versionText.isEmpty())
        return false;
    bool ok = false;
    options->version = versionText.toInt(&ok, 10);
    if (!ok)
        return false;
    options->mode = UpdateRequest::Mode::Interactive;
    return true;
}
