// Whatever a product list says, the updater's own files stay its own:
// "update.ini", "update.lock" and "update.log" are never written or removed,
// "update" and "mirrors.ini" are never deleted, and "mirrors.ini" is replaced
// only from a verified list.
#include "install/directoryupdate.h"
#include "tests/support/dirupdatetree.h"

#include <QTest>

using Tree = QMap<QString, QByteArray>;

class TestOwnFiles : public QObject
{
    Q_OBJECT

private slots:
    void hostileListLeavesThemAlone_data();
    void hostileListLeavesThemAlone();
};

void TestOwnFiles::hostileListLeavesThemAlone_data()
{
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("way"); // "entries" or "delete"
    QTest::newRow("unsigned list, entries") << false << "entries";
    QTest::newRow("verified list, entries") << true << "entries";
    QTest::newRow("unsigned list, delete keys") << false << "delete";
    QTest::newRow("verified list, delete keys") << true << "delete";
}

void TestOwnFiles::hostileListLeavesThemAlone()
{
    QFETCH(bool, verified);
    QFETCH(QString, way);

    DirUpdateTree tree;
    const Tree installed = {{"update", "running updater"},
                            {"update.ini", "[update]\nproxy=\n"},
                            {"update.lock", "1234"},
                            {"update.log", "log"},
                            {"update.log.1", "the log before"},
                            {"mirrors.ini", "[mirrors]\nsize=1\n"},
                            {"old.txt", "old"},
                            {"sub/update.ini", "a product's own file"}};
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        tree.install(it.key(), it.value());
    const QStringList paths = {"update.ini",   "./update.lock", "sub/../update.log",
                               "update.log.1", "mirrors.ini",   "update",
                               "old.txt",      "sub/update.ini"};
    for (const QString &path : paths) {
        if (way == "delete")
            tree.deleteKey(path);
        else
            tree.plain("files", path, "from the list: " + path.toUtf8());
    }
    tree.writeIni();

    DirectoryUpdate update;
    update.setListVerified(verified);
    QStringList log;
    connect(&update, &DirectoryUpdate::message, &update,
            [&log](const QString &line) { log << line; });
    QVERIFY(update.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));

    Tree expected = installed;
    if (way == "delete") {
        expected.remove("old.txt");
        expected.remove("sub/update.ini");
        // Each refusal is told in the log, under the name the list gave.
        for (const QString &path : paths.mid(0, 6))
            QVERIFY2(log.contains("Not removing " + path + ": the updater keeps it."),
                     qPrintable(log.join('\n')));
    } else {
        expected["old.txt"] = "from the list: old.txt";
        expected["sub/update.ini"] = "from the list: sub/update.ini";
        // A new updater still arrives; the running one is moved aside.
        expected["update"] = "from the list: update";
        expected["_old_update"] = "running updater";
        if (verified)
            expected["mirrors.ini"] = "from the list: mirrors.ini";
    }
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), expected);
    QCOMPARE(update.failedCount(), 0);
}

QTEST_GUILESS_MAIN(TestOwnFiles)
#include "tst_ownfiles.moc"
