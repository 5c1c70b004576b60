#pragma once

#include "install/updatequestions.h"

#include <QCoreApplication>

class QWidget;

// Puts an update's questions to the person at the window, as modal boxes.
class QuestionBoxes : public UpdateQuestions
{
    Q_DECLARE_TR_FUNCTIONS(QuestionBoxes)

public:
    explicit QuestionBoxes(QWidget *parent = nullptr) : parent(parent) {}

    Answer askAbortRetryIgnore(const QString &text) override;
    bool askYesNo(const QString &text) override;

private:
    QWidget *parent;
};
