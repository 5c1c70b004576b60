#include "ui/questionboxes.h"

#include <QMessageBox>

QuestionBoxes::Answer QuestionBoxes::askAbortRetryIgnore(const QString &text)
{
    switch (QMessageBox::question(parent, tr("Question"), text,
                                  QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                                  QMessageBox::Retry)) {
    case QMessageBox::Abort:
        return Answer::Abort;
    case QMessageBox::Retry:
        return Answer::Retry;
    default:
        return Answer::Ignore;
    }
}

bool QuestionBoxes::askYesNo(const QString &text)
{
    return QMessageBox::question(parent, tr("Question"), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}
