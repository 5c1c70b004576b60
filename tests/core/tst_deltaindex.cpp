#include "core/deltaindex.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

const QString md5A = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString md5B = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString md5C = QStringLiteral("00000000000000000000000000000000");

DeltaIndex::Delta sample(const QString &path = QStringLiteral("lib/libfoo.so"),
                         const QString &base = md5A)
{
    DeltaIndex::Delta delta;
    delta.path = path;
    delta.base = base;
    delta.file = DeltaIndex::deltaFileName(QStringLiteral("4"), path);
    delta.size = 1234;
    delta.md5 = md5B;
    delta.target = md5C;
    delta.targetSize = 300000;
    delta.window = 19;
    return delta;
}

using Fields = QMap<QString, QString>;

// One element as a mirror could serve it, each key as given.
Fields fieldsOf(const DeltaIndex::Delta &delta)
{
    return {{QStringLiteral("path"), delta.path},
            {QStringLiteral("base"), delta.base},
            {QStringLiteral("file"), delta.file},
            {QStringLiteral("size"), QString::number(delta.size)},
            {QStringLiteral("md5"), delta.md5},
            {QStringLiteral("target"), delta.target},
            {QStringLiteral("targetsize"), QString::number(delta.targetSize)},
            {QStringLiteral("window"), QString::number(delta.window)}};
}

void writeRaw(const QString &path, const QVector<Fields> &elements)
{
    QSettings ini(path, QSettings::IniFormat);
    ini.beginWriteArray(QStringLiteral("deltas"));
    for (int i = 0; i < elements.size(); ++i) {
        ini.setArrayIndex(i);
        for (auto it = elements.at(i).constBegin(); it != elements.at(i).constEnd(); ++it)
            ini.setValue(it.key(), it.value());
    }
    ini.endArray();
}

} // namespace

class TestDeltaIndex : public QObject
{
    Q_OBJECT

private slots:
    void writtenIndexReadsBack()
    {
        QTemporaryDir dir;
        DeltaIndex index;
        QVERIFY(index.add(sample()));
        // Another base of the same path is another delta; the same base is not.
        QVERIFY(index.add(sample(QStringLiteral("lib/libfoo.so"), md5B)));
        QVERIFY(!index.add(sample()));
        QVERIFY(index.add(sample(QStringLiteral("data/pack.dat"))));
        const QString path = dir.filePath(DeltaIndex::indexFileName("client_linux_amd64"));
        QVERIFY(path.endsWith("/client_linux_amd64.deltas.ini"));
        QVERIFY(index.write(path));

        // The keys as other programs see them.
        QSettings raw(path, QSettings::IniFormat);
        QCOMPARE(raw.beginReadArray("deltas"), 3);
        raw.setArrayIndex(0);
        QStringList keys = raw.childKeys();
        keys.sort();
        QCOMPARE(keys, QStringList({"base", "file", "md5", "path", "size", "target", "targetsize",
                                    "window"}));
        QCOMPARE(raw.value("file").toString(), QStringLiteral("deltas/4/lib/libfoo.so.zst"));
        raw.endArray();

        DeltaIndex read;
        QVERIFY(read.read(path));
        QCOMPARE(read.deltas().size(), 3);
        QCOMPARE(read.skipped(), 0);
        const DeltaIndex::Delta *found = read.find("lib/libfoo.so", md5B);
        QVERIFY(found);
        QCOMPARE(found->base, md5B);
        QCOMPARE(found->size, 1234);
        QCOMPARE(found->md5, md5B);
        QCOMPARE(found->target, md5C);
        QCOMPARE(found->targetSize, 300000);
        QCOMPARE(found->window, 19);
        QVERIFY(read.find("data/pack.dat", md5A));
        QVERIFY(!read.find("data/pack.dat", md5B));
        QVERIFY(!read.find("lib/libfoo.so", md5C));
    }

    void lyingElementsAreSkipped_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("absolute path") << "path"
                                       << "/etc/passwd";
        QTest::newRow("path up") << "path"
                                 << "lib/../../x";
        QTest::newRow("path up alone") << "path"
                                       << "..";
        QTest::newRow("resource path") << "path"
                                       << ":/x";
        QTest::newRow("empty path") << "path"
                                    << "";
        QTest::newRow("backslash") << "path"
                                   << "a\\..\\..\\b";
        QTest::newRow("absolute file") << "file"
                                       << "/tmp/delta.zst";
        QTest::newRow("file up") << "file"
                                 << "../3/files/x";
        QTest::newRow("short base") << "base"
                                    << "0123456789abcdef";
        QTest::newRow("base not hex") << "base"
                                      << "0123456789abcdef0123456789abcdeg";
        QTest::newRow("base uppercase") << "base"
                                        << "0123456789ABCDEF0123456789ABCDEF";
        QTest::newRow("long md5") << "md5"
                                  << "0123456789abcdef0123456789abcdef0";
        QTest::newRow("no target") << "target"
                                   << "";
        QTest::newRow("negative size") << "size"
                                       << "-1";
        QTest::newRow("size beyond the window") << "size"
                                                << "524289";
        QTest::newRow("size not a number") << "size"
                                           << "12k";
        QTest::newRow("size overflows") << "size"
                                        << "99999999999999999999";
        QTest::newRow("huge target size") << "targetsize"
                                          << "9223372036854775807";
        QTest::newRow("negative target size") << "targetsize"
                                              << "-300000";
        QTest::newRow("window too small") << "window"
                                          << "9";
        QTest::newRow("window too large") << "window"
                                          << "32";
        QTest::newRow("window huge") << "window"
                                     << "4294967297";
        QTest::newRow("window missing") << "window"
                                        << "";
    }
    // A mirror's index is read as a lie could be: the bad element goes, the
    // good ones around it stay.
    void lyingElementsAreSkipped()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QTemporaryDir dir;
        const QString path = dir.filePath("t.deltas.ini");
        Fields bad = fieldsOf(sample("bad/one"));
        bad[key] = value;
        writeRaw(path, {fieldsOf(sample("good/first")), bad, fieldsOf(sample("good/last"))});
        DeltaIndex index;
        QVERIFY(index.read(path));
        QCOMPARE(index.skipped(), 1);
        QCOMPARE(index.deltas().size(), 2);
        QVERIFY(index.find("good/first", md5A));
        QVERIFY(index.find("good/last", md5A));
    }

    void capsHold()
    {
        QTemporaryDir dir;
        // Larger than a reader takes in: refused as a whole.
        const QString large = dir.filePath("large.deltas.ini");
        {
            QVector<Fields> elements;
            for (int i = 0; i < 6000; ++i)
                elements.append(fieldsOf(sample(QStringLiteral("f/%1").arg(i))));
            writeRaw(large, elements);
        }
        QVERIFY(QFileInfo(large).size() > DeltaIndex::maxIndexBytes);
        DeltaIndex index;
        QString error;
        QVERIFY(!index.read(large, &error));
        QVERIFY2(error.contains("larger than"), qPrintable(error));
        QVERIFY(index.deltas().isEmpty());

        // A count that promises more than is there reads what is there.
        const QString promised = dir.filePath("promised.deltas.ini");
        QFile file(promised);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[deltas]\nsize=2000000000\n");
        for (const auto &[key, value] : fieldsOf(sample("a")).toStdMap())
            file.write(QStringLiteral("1\\%1=%2\n").arg(key, value).toUtf8());
        file.close();
        QVERIFY(index.read(promised));
        QCOMPARE(index.deltas().size(), 1);
        QCOMPARE(index.skipped(), DeltaIndex::maxDeltas - 1 + (2000000000 - DeltaIndex::maxDeltas));

        QVERIFY(!index.read(dir.filePath("missing.ini")));
    }
};

QTEST_GUILESS_MAIN(TestDeltaIndex)
#include "tst_deltaindex.moc"
