/*
 * Writes publish records into a temporary directory, reads them back with different numbers of
 * threads, and checks that an intact record returns the same fields while a damaged or outdated
 * one is refused. sample() derives its values from the file index, so the tests can work out which
 * text stands on which line. writeRecord() stores a sample for the list that init() made. A
 * separate test checks which paths ProductTree counts as leaving their directory.
 */
#include "tools/producttree.h"
#include "tools/publishrecord.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The record is read in pieces of whole lines on several threads; what
// comes back must not depend on where the pieces were cut.
class TestPublishRecord : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsBackWhatWasWritten_data();
    void readsBackWhatWasWritten();
    void damagedRecordIsNotTaken_data();
    void damagedRecordIsNotTaken();
    void unconfinedPaths_data();
    void unconfinedPaths();

private:
    QString writeRecord(const PublishRecord &record);

    std::unique_ptr<QTemporaryDir> work;
    QString iniPath;
};

namespace
{

// Enough files for several pieces of a megabyte, with names that hold tabs,
// non-ASCII letters and "::", packed and plain ones, and times on both sides
// of the epoch.
PublishRecord sample(int count)
{
    PublishRecord record;
    record.group = QStringLiteral("files");
    record.started = {1700000000, 123456789};
    record.files.resize(count);
    for (int i = 0; i < count; ++i) {
        PublishRecord::File &file = record.files[i];
        file.installedPath = QStringLiteral("d%1/f%2%3")
                                 .arg(i / 100)
                                 .arg(i)
                                 .arg(i % 7 == 0   ? QStringLiteral("\twith tab")
                                      : i % 7 == 1 ? QStringLiteral(" grüße")
                                      : i % 7 == 2 ? QStringLiteral("::x")
                                                   : QString());
        file.packed = i % 5 == 0;
        file.checksum = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
        file.size = 1000 + i;
        // A packed file gets content values unlike its stored ones, so mixing up the two pairs is
        // noticed. File 5 has size 1005 and content size 3005; in a plain file the pairs are
        // equal.
        file.contentChecksum =
            file.packed ? QStringLiteral("%1").arg(i * 3, 32, 16, QLatin1Char('a')) : file.checksum;
        file.contentSize = file.packed ? 3000 + i : file.size;
        file.source.device = 0xfd00u + static_cast<quint64>(i % 3);
        file.source.inode = 1ULL << 40 | static_cast<quint64>(i);
        file.source.size = file.contentSize;
        // Nanoseconds stay within 0 to 999999999 even when the seconds are negative: file 22 gets
        // -27 seconds and 22000 nanoseconds.
        file.source.modified = {i % 11 == 0 ? -5 - i : 1600000000 + i, i * 1000L % 1000000000};
        // The largest nanosecond count still in range. damagedRecordIsNotTaken_data() searches for
        // this value, so change both together.
        file.source.changed = {1600000001 + i, 999999999};
    }
    return record;
}

bool same(const PublishRecord::File &a, const PublishRecord::File &b)
{
    // Has to cover each field that sample() fills in, or the loss of a field goes unnoticed.
    return a.installedPath == b.installedPath && a.packed == b.packed && a.checksum == b.checksum &&
           a.size == b.size && a.contentChecksum == b.contentChecksum &&
           a.contentSize == b.contentSize && a.source == b.source;
}

} // namespace

void TestPublishRecord::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    // Moves the XDG cache location into the fresh directory, so code that looks it up finds
    // nothing left by an earlier row or by the user.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work->filePath(QStringLiteral("cache"))));
    iniPath = work->filePath(QStringLiteral("client.ini"));
    QFile list(iniPath);
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("[files]\nsome=list\n");
}

// Passes the list's current bytes to write(), so init() must have made the list first. Returns the
// record's path, or an empty string if the list can't be opened or write() fails.
QString TestPublishRecord::writeRecord(const PublishRecord &record)
{
    QFile list(iniPath);
    if (!list.open(QIODevice::ReadOnly))
        return QString();
    QString error;
    if (!record.write(iniPath, list.readAll(), record.filesText(), &error))
        return QString();
    return PublishRecord::pathFor(iniPath);
}

void TestPublishRecord::readsBackWhatWasWritten_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("jobs");
    QTest::newRow("one file") << 1 << 4;
    QTest::newRow("no files") << 0 << 4;
    QTest::newRow("several pieces") << 30000 << 4;
    QTest::newRow("several pieces, one thread") << 30000 << 1;
    QTest::newRow("more jobs than pieces") << 9000 << 16;
}

void TestPublishRecord::readsBackWhatWasWritten()
{
    QFETCH(int, count);
    QFETCH(int, jobs);
    const PublishRecord written = sample(count);
    QVERIFY(!writeRecord(written).isEmpty());
    PublishRecord read;
    QVERIFY(read.read(iniPath, jobs));
    QCOMPARE(read.group, written.group);
    QCOMPARE(read.started.tv_sec, written.started.tv_sec);
    QCOMPARE(read.started.tv_nsec, written.started.tv_nsec);
    QCOMPARE(read.files.size(), written.files.size());
    for (int i = 0; i < count; ++i)
        QVERIFY2(same(read.files.at(i), written.files.at(i)), qPrintable(QString::number(i)));
}

void TestPublishRecord::damagedRecordIsNotTaken_data()
{
    QTest::addColumn<int>("line"); // of the files, counted from the end; -1 for the list
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    // The last of the 30000 files is number 29999, with size 1000 + 29999 = 30999. Changing the
    // count in the test breaks this row.
    QTest::newRow("a number in the last piece")
        << 0 << QByteArray("\t30999\t") << QByteArray("\t30x99\t");
    QTest::newRow("nanoseconds out of range")
        << 2 << QByteArray("\t999999999\t") << QByteArray("\t1000000000\t");
    QTest::newRow("a field short") << 3001 << QByteArray("\t999999999\t") << QByteArray("\t");
    QTest::newRow("no final line end") << 0 << QByteArray("\n") << QByteArray();
    QTest::newRow("the list changed") << -1 << QByteArray() << QByteArray();
}

void TestPublishRecord::damagedRecordIsNotTaken()
{
    QFETCH(int, line);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    const QString path = writeRecord(sample(30000));
    QVERIFY(!path.isEmpty());
    if (line < 0) {
        QFile list(iniPath);
        QVERIFY(list.open(QIODevice::Append));
        list.write("more=list\n");
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // The start of the chosen line, counted back from the end.
        qsizetype start = text.size() - 1;
        for (int i = 0; i <= line && start > 0; ++i)
            start = text.lastIndexOf('\n', start - 1);
        if (to.isEmpty() && from == "\n") {
            text.chop(1);
        } else {
            const qsizetype at = text.indexOf(from, start + 1);
            // A text that isn't found gives -1 and fails here, so a row can't pass with an
            // undamaged record.
            QVERIFY(at > start);
            text.replace(at, from.size(), to);
        }
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    PublishRecord read;
    QVERIFY(!read.read(iniPath, 4));
    // Lines that other threads read without trouble must not be left behind either.
    QVERIFY(read.files.isEmpty());
}

void TestPublishRecord::unconfinedPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("unconfined");
    QTest::newRow("plain") << "a/b.txt" << false;
    QTest::newRow("dots in a name") << "a..b/..c" << false;
    QTest::newRow("down and up again") << "a/../b" << false;
    QTest::newRow("the directory itself") << "a/.." << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("absolute") << "/etc/passwd" << true;
    QTest::newRow("a resource") << ":/x" << true;
    QTest::newRow("up") << "../x" << true;
    QTest::newRow("up at the end") << "a/../.." << true;
    // The dot adds no depth. If it counted as a level, one down and one up would make this path
    // look confined.
    QTest::newRow("up after a dot") << "./../x" << true;
}

void TestPublishRecord::unconfinedPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, unconfined);
    QCOMPARE(ProductTree::isUnconfined(path), unconfined);
}

QTEST_GUILESS_MAIN(TestPublishRecord)
#include "tst_publishrecord.moc"
