// What the install safety tests share: a run followed to its end and the
// request it is made for.
#pragma once

#include "run/updaterun.h"
#include "tests/support/testinstallation.h"

#include <QMap>
#include <QStringList>
#include <QTest>

namespace installtest
{

using Tree = QMap<QString, QByteArray>;

// The slots capture this and are connected without a context object, so they stay connected as
// long as the run exists: a RunEnd must outlive the last signal of its run.
class RunEnd
{
public:
    explicit RunEnd(UpdateRun &run)
    {
        QObject::connect(&run, &UpdateRun::message, [this](const QString &text) { log << text; });
        QObject::connect(&run, &UpdateRun::finished, [this] { end = "finished"; });
        QObject::connect(&run, &UpdateRun::cancelled, [this] { end = "cancelled"; });
        QObject::connect(&run, &UpdateRun::failed, [this](const QString &reason) {
            end = "failed";
            failure = reason;
        });
    }
    bool wait()
    {
        // Cleared first so that one object can follow several runs; an end signalled before this
        // call is forgotten.
        end.clear();
        // Spins the event loop for up to 60 s; on a timeout it returns false and end stays empty.
        return QTest::qWaitFor([this] { return !end.isEmpty(); }, 60000);
    }
    QStringList log;
    QString end;
    QString failure;
};

inline UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Unattended;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

inline QStringList startingWith(const QStringList &lines, const QString &start)
{
    QStringList found;
    for (const QString &line : lines)
        if (line.startsWith(start))
            found << line;
    return found;
}

} // namespace installtest
