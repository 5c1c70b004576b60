#include "app/defaultversion.h"

#include "app/updatechecker.h"

#include <QCoreApplication>

QString completeFromVersionServer(CommandLine *line, const QString &fallback,
                                  const std::function<void(const QString &)> &warn)
{
    if (!line->refusal.isEmpty())
        return line->refusal;
    for (const UpdateRequest::Mode mode : line->versionLookups) {
        QString versionText;
        UpdateChecker checker;
        if (checker.checkUpdate()) {
            versionText = QString::fromLatin1(checker.getClientVersion());
        } else {
            warn(QObject::tr("Failed to query latest client\n"
                             "version from update server."));
            versionText = fallback;
        }
        if (takeVersionText(&line->request, versionText, mode)) {
            line->versionLookups.clear();
            return QString();
        }
    }
    if (line->versionLookups.isEmpty())
        return QString();
    line->refusal = QObject::tr("Can't detect default parameters");
    return line->refusal;
}
