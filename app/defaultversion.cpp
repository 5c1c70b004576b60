/*
 * Completes a command line whose version was left open, trying its planned modes in order until a
 * lookup yields a number, and otherwise turns it into a refused one.
 */
#include "app/defaultversion.h"

#include <QCoreApplication>

QString completeFromVersionServer(CommandLine *line, const LatestVersionLookup::Sources &sources)
{
    if (!line->refusal.isEmpty())
        return line->refusal;
    QString failure;
    for (const UpdateRequest::Mode mode : line->versionLookups) {
        const LatestVersionLookup::Outcome outcome =
            LatestVersionLookup::ask(sources, line->request.clientType);
        line->request.notes += outcome.notes;
        // Only the last lookup's failure is kept. An answer that is no number clears it, and the
        // general refusal below is used.
        failure = outcome.answered ? QString() : outcome.failure;
        if (takeVersionText(&line->request, outcome.versionText, mode)) {
            // An empty list marks the request as complete. The loop runs over this very list, so
            // the return has to follow at once.
            line->versionLookups.clear();
            return QString();
        }
    }
    if (line->versionLookups.isEmpty())
        return QString();
    line->refusal = failure.isEmpty() ? QObject::tr("Can't detect default parameters") : failure;
    return line->refusal;
}
