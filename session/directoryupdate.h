#pragma once

#include "session/updatequestions.h"

#include <QObject>
#include <QString>

// Applies a downloaded tree to the installation directory: deletes what the
// product no longer has, copies plain files, unpacks and checks packed ones,
// and moves the running updater's own files aside instead of overwriting them.
// Blocking; meant to run inside a slot of the GUI thread. Failures are logged
// and, given someone to ask, put to them as Abort, Retry or Ignore.
class DirectoryUpdate : public QObject
{
    Q_OBJECT

public:
    using Answer = UpdateQuestions::Answer;

    explicit DirectoryUpdate(QObject *parent = nullptr);

    // questions may be null: an unattended run passes over failed entries.
    // False only when the product ini cannot be read; true when the list was
    // processed, also after Abort or failed entries.
    bool updateContent(UpdateQuestions *questions, const QString &source, const QString &productIni,
                       const QString &target);
    // Makes room for a new file at `path` (Ignore: go on, Retry: repeat the
    // entry, Abort: stop).
    Answer ensureFileRemoved(UpdateQuestions *questions, const QString &path);

signals:
    void progress(quint64 done, quint64 total);
    void message(const QString &text);
    void updateFinished();
};
