#pragma once

#include <QObject>
#include <QString>

// Applies a downloaded tree to the installation directory: deletes what the
// product no longer has, copies plain files, unpacks and checks packed ones,
// and moves the running updater's own files aside instead of overwriting them.
// Blocking; meant to run inside a slot of the GUI thread. Failures are logged
// and, unless unattended, put to the user as Abort, Retry or Ignore.
class DirectoryUpdate : public QObject
{
    Q_OBJECT

public:
    explicit DirectoryUpdate(QObject *parent = nullptr);

    // False only when the product ini cannot be read; true when the list was
    // processed, also after Abort or failed entries.
    bool updateContent(bool unattended, const QString &source, const QString &productIni,
                       const QString &target);
    // Makes room for a new file at `path`; returns a QMessageBox::StandardButton
    // (Ignore: go on, Retry: repeat the entry, Abort: stop).
    int ensureFileRemoved(bool unattended, const QString &path);

signals:
    void progress(quint64 done, quint64 total);
    void message(const QString &text);
    void updateFinished();

private:
    // The only place that shows a widget: a modal Abort/Retry/Ignore box.
    static int askQuestion(const QString &text);
};
