/*
 * Checks the German catalogue that is built in as a resource: which locale names find it and what
 * a set of texts becomes. The translators are local and are asked directly through translate(),
 * without being installed, so the locale of the machine has no influence. An entry is found by its
 * context and source text together, which is why the table names both.
 */
#include <QTranslator>

#include <QtTest>
#include <array>

// The compiled-in German catalogue, as the program entry loads it.
class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void loadsByShorteningTheLocale_data();
    void loadsByShorteningTheLocale();
    void germanEntries_data();
    void germanEntries();
};

void TestTranslations::loadsByShorteningTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("found");
    QTest::newRow("de_DE") << "de_DE" << true;
    // QTranslator::load() cuts the name at its last delimiter until a file fits: update_de_AT
    // fails, update_de is found.
    QTest::newRow("de_AT") << "de_AT" << true;
    QTest::newRow("de") << "de" << true;
    // Shortening goes through update_en_US, update_en and update without finding a file. That is
    // the normal case for English, the language of the source texts.
    QTest::newRow("en_US") << "en_US" << false;
    QTest::newRow("C") << "C" << false;
}

void TestTranslations::loadsByShorteningTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(bool, found);
    QTranslator translator;
    QCOMPARE(translator.load(":/i18n/update_" + locale), found);
    // One known entry shows that the file found is the German one and not just any catalogue.
    if (found)
        QCOMPARE(translator.translate("MainWindow", "Start Update"), QString("Update starten"));
}

void TestTranslations::germanEntries_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("german");

    // Context, source text and expected German text. The same source can occur in several
    // contexts, such as "Error" in QObject and MainWindow, and needs an entry in each.
    const QList<std::array<const char *, 3>> entries = {
        {"QObject", "Error", "Fehler"},
        {"QObject", "none, mirrors.ini names no mirror",
         "keiner, mirrors.ini nennt keinen Spiegelserver"},
        {"QObject", "Can't detect default parameters", "Konnte Standard Parameter nicht finden"},
        {"QObject", "Wrong version code", "Falsche Versionsnummer"},
        {"QObject", "No client type specified", "Kein Client Type angegeben"},
        {"QObject", "No client version specified", "Keine Client Version angegeben"},
        {"QObject", "Another update is already running in %1.",
         "Eine andere Aktualisierung läuft bereits in %1."},
        {"MainWindow", "%1 is missing, cannot proceed.", "%1 fehlt, kann nicht fortfahren."},
        {"MainWindow",
         "<p>Update in progress.</p><p>Stop the download and close the window? The next start "
         "resumes the download where it stopped.</p>",
         "<p>Aktualisierung läuft momentan.</p><p>Download anhalten und Fenster schließen? Der "
         "nächste Start setzt den Download dort fort, wo er angehalten wurde.</p>"},
        {"MainWindow", "Error", "Fehler"},
        {"MainWindow", "Question", "Frage"},
        {"MainWindow", "Start Korvalink", "Korvalink starten"},
        {"MainWindow", "Start Update", "Update starten"},
        {"MainWindow", "Unable to get temp directory.", "Konnte Temp Verzeichnis nicht finden."},
        {"QuestionBoxes", "Question", "Frage"},
        {"DirectoryUpdate", "%1 could not be replaced: %2.", "%1 konnte nicht ersetzt werden: %2."},
        {"QuestionBoxes", "Retry tries again, Ignore skips this file, Abort stops the update.",
         "„Wiederholen“ versucht es noch einmal, „Ignorieren“ überspringt diese Datei, "
         "„Abbrechen“ beendet die Aktualisierung."},
        {"MainWindow", "Resume", "Fortsetzen"},
        {"MainWindow", "Cancel", "Abbrechen"},
        {"RunStatus", "Downloading: %1 of %2 files", "Download: %1 von %2 Dateien"},
        {"RunStatus", "Cancelled. \"Resume\" continues the download.",
         "Abgebrochen. „Fortsetzen“ setzt den Download fort."},
        {"ProgressLines", "%1: %2 of %3", "%1: %2 von %3"},
        {"ProgressLines", "Downloading", "Download"},
        {"UpdateRun", "Version %1 is older than the installed version %2. Install it anyway?",
         "Version %1 ist älter als die installierte Version %2. Trotzdem installieren?"},
        // A text of another context has no entry there: it stays English.
        {"QObject", "Start Update", ""},
    };
    // The row name contains the context, which keeps rows with equal source texts apart. The
    // entries are passed as arguments and not as the format, so a text like "%1 is missing" isn't
    // read as a printf pattern. The texts are decoded as UTF-8 because of umlauts and typographic
    // quotes.
    for (const auto &entry : entries)
        QTest::addRow("%s: %s", entry[0], entry[1])
            << QString(entry[0]) << QString::fromUtf8(entry[1]) << QString::fromUtf8(entry[2]);
}

void TestTranslations::germanEntries()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, german);
    QTranslator translator;
    QVERIFY(translator.load(":/i18n/update_de_DE"));
    // translate() takes C strings; the temporary byte arrays live until the comparison is done. A
    // text without an entry gives a null QString, which compares equal to the empty string in the
    // last row of the table.
    QCOMPARE(translator.translate(context.toLatin1().constData(), source.toUtf8().constData()),
             german);
}

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
