/*
 * Checks the two kinds of question box that QuestionBoxes opens: their text, buttons, default
 * button and the answer each button leads to. Each data row names one button; a MessageBoxAnswerer
 * set up before the question answers with it and hands the open box to an inspector. The inspector
 * copies the box's properties into local variables, which are compared once the ask call has
 * returned.
 */
#include "ui/questionboxes.h"

#include "tests/support/messageboxanswerer.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

class TestQuestionBoxes : public QObject
{
    Q_OBJECT

private slots:
    void abortRetryIgnoreBox_data();
    void abortRetryIgnoreBox();
    void yesNoBoxDefaultsToNo_data();
    void yesNoBoxDefaultsToNo();
};

void TestQuestionBoxes::yesNoBoxDefaultsToNo_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("answer");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
}

void TestQuestionBoxes::yesNoBoxDefaultsToNo()
{
    QFETCH(int, button);
    QFETCH(bool, answer);
    QWidget window;
    QuestionBoxes boxes(&window);
    MessageBoxAnswerer answerer{QMessageBox::StandardButton(button)};
    QMessageBox::StandardButtons buttons;
    // Stays NoButton if the inspector is not called, and the comparison with No then fails.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString text;
    answerer.setInspector([&](QMessageBox *box) {
        buttons = box->standardButtons();
        defaultButton = box->standardButton(box->defaultButton());
        text = box->text();
    });
    QCOMPARE(boxes.askYesNo(QStringLiteral("Install it anyway?")), answer);
    QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
    // With No as the default, Enter alone declines.
    QCOMPARE(defaultButton, QMessageBox::No);
    QCOMPARE(text, QStringLiteral("Install it anyway?"));
}

void TestQuestionBoxes::abortRetryIgnoreBox_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<UpdateQuestions::Answer>("answer");
    QTest::newRow("abort") << int(QMessageBox::Abort) << UpdateQuestions::Answer::Abort;
    QTest::newRow("retry") << int(QMessageBox::Retry) << UpdateQuestions::Answer::Retry;
    QTest::newRow("ignore") << int(QMessageBox::Ignore) << UpdateQuestions::Answer::Ignore;
}

void TestQuestionBoxes::abortRetryIgnoreBox()
{
    QFETCH(int, button);
    QFETCH(UpdateQuestions::Answer, answer);
    QWidget window;
    QuestionBoxes boxes(&window);
    MessageBoxAnswerer answerer{QMessageBox::StandardButton(button)};
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QWidget *parent = nullptr;
    QString roles;
    QStringList buttonTexts;
    answerer.setInspector([&](QMessageBox *box) {
        buttons = box->standardButtons();
        // defaultButton() gives the button object; standardButton() turns it back into the enum
        // value, so it can be compared.
        defaultButton = box->standardButton(box->defaultButton());
        parent = box->parentWidget();
        roles = box->informativeText();
        // This fixed order, not the one on screen, is the order buttonTexts is compared in.
        for (QMessageBox::StandardButton b :
             {QMessageBox::Retry, QMessageBox::Ignore, QMessageBox::Abort})
            buttonTexts << box->button(b)->text();
    });

    const QString question = QStringLiteral("readme.txt could not be replaced: Permission denied.");
    QCOMPARE(boxes.askAbortRetryIgnore(question), answer);

    // Holds for the retry row too: one call shows one box and hands Retry back, leaving the repeat
    // to the caller.
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().at(0).title, QStringLiteral("Question"));
    QCOMPARE(answerer.seen().at(0).text, question);
    // The line under the question says what each button does, by its name.
    QCOMPARE(roles,
             QStringLiteral("Retry tries again, Ignore skips this file, Abort stops the update."));
    QCOMPARE(buttonTexts, QStringList({"Retry", "Ignore", "Abort"}));
    QCOMPARE(buttons, QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
    QCOMPARE(defaultButton, QMessageBox::Retry);
    // The box belongs to the window given to the constructor; a null parent would leave it
    // standing on its own.
    QCOMPARE(parent, &window);
}

QTEST_MAIN(TestQuestionBoxes)
#include "tst_questionboxes.moc"
