#include "session/directoryupdate.h"

#include <QMessageBox>

// Kept apart so that the rest of DirectoryUpdate needs nothing but Qt Core.
int DirectoryUpdate::askQuestion(const QString &text)
{
    return QMessageBox::question(nullptr, tr("Question"), text,
                                 QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                                 QMessageBox::Retry);
}
