/*
 * Each question blocks its caller in a message box until it is answered, then returns the choice
 * as a plain value; nothing is kept between questions.
 */
#include "ui/questionboxes.h"

#include <QMessageBox>
#include <QPushButton>

QuestionBoxes::Answer QuestionBoxes::askAbortRetryIgnore(const QString &text)
{
    QMessageBox box(QMessageBox::Question, tr("Question"), text,
                    QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, parent);
    // The buttons read as the line under the question names them, in the
    // program's own catalogue.
    box.button(QMessageBox::Retry)->setText(tr("Retry"));
    box.button(QMessageBox::Ignore)->setText(tr("Ignore"));
    box.button(QMessageBox::Abort)->setText(tr("Abort"));
    box.setInformativeText(
        tr("Retry tries again, Ignore skips this file, Abort stops the update."));
    box.setDefaultButton(QMessageBox::Retry);
    // Escape or closing the box counts as Abort, the one button with the reject role, so the
    // default case stands for Ignore.
    switch (box.exec()) {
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
    // No is both the default and the escape button: a closed box returns false.
    return QMessageBox::question(parent, tr("Question"), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}
