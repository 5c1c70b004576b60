/*
 * Compares the text of ProductListWriter byte for byte with the INI file QSettings writes for the
 * same groups. One Groups value goes to both sides: settingsText() lets QSettings write a file and
 * reads it, writerText() asks the writer. A table of awkward names, random short names and one
 * group of 40,000 keys take this path. A last table holds names for which the writer must give a
 * reason instead of a text.
 */
#include "tools/productlistwriter.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace
{

using Items = QVector<ProductListWriter::Item>;
using Groups = QList<QPair<QString, Items>>;

// What QSettings writes for the same groups into a new file.
QByteArray settingsText(const QString &path, const Groups &groups)
{
    {
        // The inner block matters: the destructor of QSettings writes the file, which must happen
        // before it is read below. The path has to be new, as QSettings would keep the entries of
        // an existing file.
        QSettings ini(path, QSettings::IniFormat);
        for (const auto &group : groups) {
            ini.beginGroup(group.first);
            for (const ProductListWriter::Item &item : group.second)
                ini.setValue(item.key, item.value);
            ini.endGroup();
        }
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray writerText(const Groups &groups, int jobs = 1)
{
    ProductListWriter writer;
    for (const auto &group : groups)
        writer.addGroup(group.first, group.second);
    QString problem;
    // Asked after all groups are added and before text(). A refusal is returned as the text, so
    // its reason shows up in the failed comparison.
    if (!writer.isWritable(&problem))
        return problem.toUtf8();
    return writer.text(jobs);
}

} // namespace

// QtTest runs a slot ending in _data first, then the slot it is named for once per row.
class TestProductListWriter : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsQSettings_data();
    void sameBytesAsQSettings();
    void randomNamesGiveTheSameBytes();
    void longGroupInPiecesGivesTheSameBytes();
    void unwritableNamesAreRefused_data();
    void unwritableNamesAreRefused();
};

void TestProductListWriter::sameBytesAsQSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef::42");
    // Puts the name into the value too, so its special characters are tested on both sides of the
    // equals sign.
    const auto packed = [&md5](const QString &name) {
        return md5 + QStringLiteral("::") + md5 + QStringLiteral("::") + name;
    };
    QTest::newRow("plain") << "bin/app" << md5;
    QTest::newRow("spaces") << "my dir/a file.txt" << packed(QStringLiteral("my dir/a file.txt"));
    QTest::newRow("leading and trailing spaces")
        << " lead/trail " << packed(QStringLiteral(" lead/trail "));
    QTest::newRow("unicode") << QString::fromUtf8("Größe/€uro/日本.dat")
                             << packed(QString::fromUtf8("Größe/€uro/日本.dat"));
    // Each emoji is a surrogate pair, two QChars in the string.
    QTest::newRow("outside the BMP")
        << QString::fromUtf8("emoji/😀🎉.txt") << packed(QString::fromUtf8("emoji/😀🎉.txt"));
    QTest::newRow("latin-1 range") << QString::fromUtf8("\u00a0nbsp\u00ff") << md5;
    QTest::newRow("equals sign") << "a=b/c==d" << packed(QStringLiteral("a=b/c==d"));
    QTest::newRow("semicolon") << "a;b" << packed(QStringLiteral("a;b"));
    QTest::newRow("comma") << "a,b" << packed(QStringLiteral("a,b"));
    QTest::newRow("hash") << "#comment/#x" << packed(QStringLiteral("#comment/#x"));
    QTest::newRow("quotes") << "say \"hi\"/'x'" << packed(QStringLiteral("say \"hi\"/'x'"));
    QTest::newRow("backslash in value") << "b" << packed(QStringLiteral("a\\b\\\\c"));
    QTest::newRow("brackets and percent")
        << "[General]/%20%U0041" << packed(QStringLiteral("[General]/%20%U0041"));
    // QSettings marks encoded types with a leading @, so a plain string that looks like one has to
    // be escaped to come back as a string.
    QTest::newRow("at sign") << "@file" << QStringLiteral("@ByteArray(x)");
    QTest::newRow("empty value") << "gone/file" << QString();
    // The literal is split because \x takes all hex digits that follow: "\x011f" would be one
    // character. Joined like this, the control character 1 is followed by the ordinary letters 1f,
    // which an escape in the file must not swallow either.
    QTest::newRow("control characters") << "c"
                                        << QStringLiteral("a\tb\nc\rd\x01"
                                                          "1f\x1f"
                                                          "x\x7fz");
    // The key has 200 x 4 + 1 = 801 characters and the value 4,076.
    QTest::newRow("very long path") << QStringLiteral("dir/").repeated(200) + QStringLiteral("f")
                                    << packed(QStringLiteral("d ").repeated(2000));
}

void TestProductListWriter::sameBytesAsQSettings()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QTemporaryDir work;
    // With the neighbours a list has: other keys, the delete group.
    const Groups groups = {
        {QStringLiteral("files"),
         {{key, value}, {QStringLiteral("zz"), QStringLiteral("1::2")}, {QStringLiteral("A"), {}}}},
        {QStringLiteral("delete"), {{key, QString()}}}};
    const QByteArray expected = settingsText(work.filePath(QStringLiteral("a.ini")), groups);
    QCOMPARE(writerText(groups), expected);

    // Reading the value back shows that the expected file itself holds it, not just that both
    // texts agree.
    QSettings back(work.filePath(QStringLiteral("a.ini")), QSettings::IniFormat);
    QCOMPARE(back.value(QStringLiteral("files/") + key).toString(), value);
}

void TestProductListWriter::randomNamesGiveTheSameBytes()
{
    // Names drawn from the characters that need care, in many orders, in
    // groups that sort before and after "delete".
    const QStringList alphabet =
        QString::fromUtf8(" |=|;|#|\"|'|,|%|@|[|]|\\|a|Z|0|.|-|_|é|€|😀|\t").split(QLatin1Char('|'));
    // The fixed seed gives the same names in each run, so a failure can be repeated.
    QRandomGenerator random(26);
    QTemporaryDir work;
    for (int round = 0; round < 20; ++round) {
        Groups groups;
        // This spelling of General must be written like QSettings does, whereas general and
        // GENERAL are refused in the table further down.
        for (const QString &name : {QStringLiteral("apps"), QStringLiteral("delete"),
                                    QStringLiteral("files"), QStringLiteral("General")}) {
            Items items;
            QSet<QString> keys;
            for (int i = 0; i < 30; ++i) {
                QString key;
                // bounded(12) yields 0 to 11, so a key has 1 to 12 entries of the alphabet.
                const int length = 1 + random.bounded(12);
                for (int c = 0; c < length; ++c)
                    key += alphabet.at(random.bounded(alphabet.size()));
                // Directories too, never empty ones.
                if (key.contains(QLatin1String("//")) || key.startsWith(QLatin1Char('/')) ||
                    key.endsWith(QLatin1Char('/')) || keys.contains(key))
                    continue;
                // QSettings keeps one value per key, so a repeated key is dropped; a group may
                // thus end up with fewer than 30.
                keys.insert(key);
                items.append({key, QStringLiteral("0123::") + key + key});
            }
            groups.append({name, items});
        }
        // A file per round, or QSettings would mix in the keys of the round before.
        const QString path = work.filePath(QStringLiteral("r%1.ini").arg(round));
        QCOMPARE(writerText(groups), settingsText(path, groups));
    }
}

void TestProductListWriter::longGroupInPiecesGivesTheSameBytes()
{
    // Long enough to be formatted in several pieces, with the pieces' edges
    // falling between keys that need escapes.
    const QStringList alphabet = QString::fromUtf8("a|Z|0|/|=|;|%|é|😀| ").split(QLatin1Char('|'));
    QRandomGenerator random(7);
    Items files;
    QSet<QString> keys;
    // Counts accepted keys only; a rejected one is drawn again, so the group always reaches
    // 40,000.
    while (files.size() < 40000) {
        QString key = QStringLiteral("d%1/").arg(random.bounded(500));
        for (int c = 1 + random.bounded(8); c > 0; --c)
            key += alphabet.at(random.bounded(alphabet.size()));
        // The alphabet contains a slash, so d7/ followed by /a would give d7//a, a name the writer
        // refuses.
        if (key.contains(QLatin1String("//")) || key.endsWith(QLatin1Char('/')) ||
            keys.contains(key))
            continue;
        keys.insert(key);
        // The running number makes each value unique, so a piece put in the wrong place changes
        // the bytes.
        files.append({key, QStringLiteral("%1::%2").arg(files.size()).arg(key)});
    }
    const Groups groups = {{QStringLiteral("files"), files},
                           {QStringLiteral("delete"), {{QStringLiteral("old/x"), QString()}}}};
    QTemporaryDir work;
    const QByteArray expected = settingsText(work.filePath(QStringLiteral("long.ini")), groups);
    // Both the split and the single-job text must match, so the number of jobs can't show in the
    // result.
    QCOMPARE(writerText(groups, 6), expected);
    QCOMPARE(writerText(groups, 1), expected);
}

void TestProductListWriter::unwritableNamesAreRefused_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("key");
    QTest::newRow("general group") << "general"
                                   << "a";
    QTest::newRow("GENERAL group") << "GENERAL"
                                   << "a";
    // QSettings drops leading, trailing and doubled slashes from keys, so a//b would be stored as
    // a/b and the name would be lost.
    QTest::newRow("empty key") << "files"
                               << "";
    QTest::newRow("leading slash") << "files"
                                   << "/a";
    QTest::newRow("trailing slash") << "files"
                                    << "a/";
    QTest::newRow("doubled slash") << "files"
                                   << "a//b";
    QTest::newRow("NUL") << "files" << QStringLiteral("a") + QChar(0);
}

void TestProductListWriter::unwritableNamesAreRefused()
{
    QFETCH(QString, group);
    QFETCH(QString, key);
    ProductListWriter writer;
    // The value is harmless, so only the group or the key can cause the refusal.
    writer.addGroup(group, {{key, QStringLiteral("x")}});
    QString problem;
    QVERIFY(!writer.isWritable(&problem));
    QVERIFY(!problem.isEmpty());
}

QTEST_GUILESS_MAIN(TestProductListWriter)
#include "tst_productlistwriter.moc"
