/*
 * Checks that the MD5 gathered while a file is being written equals that of its content, and that
 * no digest is given when the writes did not run straight from the start to the length asked for.
 * The file is either opened by the test or created through a worker. The second way has a fixed
 * order: createBehind(), the writes, writesDoneOrWake(), then finishWrites(), before size, digest
 * or error are looked at. Each test works in the fresh directory that init() makes.
 */
#include "transfer/digestingfile.h"

#include "transfer/writebehind.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace
{

QString md5Text(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestDigestingFile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // the files of another.
    void init();
    void writesInOrderGiveTheContentDigest_data();
    void writesInOrderGiveTheContentDigest();
    void outOfOrderWritesGiveNoDigest_data();
    void outOfOrderWritesGiveNoDigest();
    void linkAtTheNameIsNotWrittenThrough();
    void createdByTheWorker_data();
    void createdByTheWorker();
    void droppedBeforeTheHandOverMakesNoFile();

private:
    std::unique_ptr<QTemporaryDir> tmp;
};

void TestDigestingFile::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

void TestDigestingFile::writesInOrderGiveTheContentDigest_data()
{
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("unbuffered");
    // The content is just over 1,000,000 bytes, so this row makes about ten thousand writes; the
    // next one makes four, the last of about 100,000 bytes.
    QTest::newRow("small pieces, buffered") << 100 << false;
    QTest::newRow("pieces above the buffer, buffered") << 300000 << false;
    QTest::newRow("small pieces, unbuffered") << 100 << true;
}

void TestDigestingFile::writesInOrderGiveTheContentDigest()
{
    QFETCH(int, piece);
    QFETCH(bool, unbuffered);
    const QString path = tmp->filePath(QStringLiteral("data"));
    {
        // An older, longer file is truncated by the open.
        QFile old(path);
        // Twice as long as the new content: without truncation, size() would still report
        // 2,000,000.
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(2000000, 'o'));
    }
    QByteArray content;
    for (int i = 0; content.size() < 1000000; ++i)
        content += "line " + QByteArray::number(i) + "\n";

    DigestingFile file(path);
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate;
    if (unbuffered)
        mode |= QIODevice::Unbuffered;
    QVERIFY(file.open(mode));
    // mid() stops at the end of the content, so the last piece may be shorter than the others.
    for (qsizetype at = 0; at < content.size(); at += piece)
        QVERIFY(file.write(content.mid(at, piece)) > 0);
    QVERIFY(file.flush());
    QCOMPARE(file.size(), qint64(content.size()));
    QCOMPARE(file.contentMD5(file.size()), md5Text(content));
}

void TestDigestingFile::outOfOrderWritesGiveNoDigest_data()
{
    QTest::addColumn<QString>("how");
    // As many bytes written as the file holds, in another order.
    QTest::newRow("gap filled later") << "gap";
    // Here 20 bytes are written but the file holds 10.
    QTest::newRow("seek back and overwrite") << "overwrite";
    // The file holds 13 older bytes that did not pass through write().
    QTest::newRow("existing content kept") << "append";
    // The writes are in order; only the length is wrong, 11 where 10 bytes were written.
    QTest::newRow("length asked for differs") << "length";
}

// Each of these makes the digest of the bytes written differ from the
// file's content: the caller must read the file instead.
void TestDigestingFile::outOfOrderWritesGiveNoDigest()
{
    QFETCH(QString, how);
    const QString path = tmp->filePath(QStringLiteral("data"));
    if (how == "append") {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older content");
    }
    DigestingFile file(path);
    QVERIFY(file.open(how == "append" ? QIODevice::Append : QIODevice::WriteOnly));
    QVERIFY(file.write("0123456789") == 10);
    if (how == "gap") {
        // Writes bytes 0 to 9, then 20 to 29, then 10 to 19. That is 30 bytes written and 30 in
        // the file, so comparing the two counts is not enough to notice the changed order.
        QVERIFY(file.seek(20));
        QVERIFY(file.write("klmnopqrst") == 10);
        QVERIFY(file.seek(10));
        QVERIFY(file.write("abcdefghij") == 10);
    } else if (how == "overwrite") {
        QVERIFY(file.seek(0));
        QVERIFY(file.write("ABCDEFGHIJ") == 10);
    }
    QVERIFY(file.flush());
    const qint64 length = how == "length" ? file.size() + 1 : file.size();
    QVERIFY(file.contentMD5(length).isEmpty());
}

void TestDigestingFile::linkAtTheNameIsNotWrittenThrough()
{
    const QString victim = tmp->filePath(QStringLiteral("victim"));
    const QString path = tmp->filePath(QStringLiteral("data"));
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    QVERIFY(QFile::link(victim, path));
    DigestingFile file(path);
    // The open itself has to fail. Had it followed the link, Truncate would have emptied the
    // victim, which the last comparison would show.
    QVERIFY(!file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(!file.errorString().isEmpty());
    QFile check(victim);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("keep"));
}

// The worker creates the file on its thread: missing directories are made,
// an older file is emptied, a link at the name is not followed, and what it
// could not make names the file or the directory as the stream reports it.
void TestDigestingFile::createdByTheWorker_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("plant"); // what is at the name beforehand
    QTest::addColumn<int>("pieces");    // of 50,000 bytes: across hand-overs
    QTest::addColumn<QString>("failure");
    QTest::newRow("in missing directories") << "a/b/data"
                                            << "" << 3 << "";
    QTest::newRow("over a longer file") << "data"
                                        << "file" << 1 << "";
    // With no write at all, the file and its directory must still appear: the end of the test
    // opens the file for reading.
    QTest::newRow("empty") << "a/data"
                           << "" << 0 << "";
    QTest::newRow("link at the name") << "data"
                                      << "link" << 1 << "failed creating %1";
    QTest::newRow("directory at the name") << "data"
                                           << "directory" << 1 << "failed creating %1";
    // "a" is a plain file here, so the directory for "a/data" cannot be made. %2 stands for that
    // directory, %1 for the file.
    QTest::newRow("file where the directory goes")
        << "a/data"
        << "file at a" << 1 << "failed creating subdirectory: %2";
}

void TestDigestingFile::createdByTheWorker()
{
    QFETCH(QString, name);
    QFETCH(QString, plant);
    QFETCH(int, pieces);
    QFETCH(QString, failure);
    const QString path = tmp->filePath(name);
    const bool fileAtA = plant == QLatin1String("file at a");
    // In the "file at a" row the victim is itself the obstacle; otherwise it lies beside the
    // target or is what the link leads to.
    const QString victim = tmp->filePath(fileAtA ? QStringLiteral("a") : QStringLiteral("victim"));
    const QByteArray kept(200000, 'o');
    {
        QFile old(victim);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(kept);
    }
    if (plant == QLatin1String("file"))
        QVERIFY(QFile::copy(victim, path));
    else if (plant == QLatin1String("link"))
        QVERIFY(QFile::link(victim, path));
    else if (plant == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(path));

    // Declared before the file and so destroyed after it: the worker outlives the object that was
    // given its address.
    WriteBehind worker([] {});
    DigestingFile file(path);
    file.createBehind(&worker);
    // Holds in the failing rows too: a file that cannot be created shows up later, in the writes
    // or in finishWrites().
    QVERIFY(file.isOpen());
    QByteArray content;
    for (int i = 0; i < pieces; ++i) {
        const QByteArray piece(50000, char('a' + i));
        // In a failing row a write may be refused once the failure is known, or all may be
        // accepted; both are fine. The content gathers only the accepted pieces.
        if (file.write(piece) != piece.size())
            break;
        content += piece;
    }
    file.writesDoneOrWake();
    if (!failure.isEmpty()) {
        QVERIFY(!file.finishWrites());
        // The row's text is a pattern, as the temporary path is known only now. For "a/data" the
        // expected text ends in the path of "a".
        QCOMPARE(file.creationError(), QString(failure)
                                           .replace(QLatin1String("%1"), path)
                                           .replace(QLatin1String("%2"), QFileInfo(path).path()));
        file.close();
        QFile check(victim);
        // The 200,000 bytes must be intact, whether they were behind a link, in the way as "a" or
        // merely nearby.
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), kept);
        return;
    }
    QVERIFY(file.finishWrites());
    QVERIFY(file.creationError().isEmpty());
    QCOMPARE(file.size(), content.size());
    QCOMPARE(file.contentMD5(content.size()), md5Text(content));
    file.close();
    QFile check(path);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), content);
}

// Created with the first hand-over: a file thrown away before it is never
// made at all.
void TestDigestingFile::droppedBeforeTheHandOverMakesNoFile()
{
    const QString path = tmp->filePath(QStringLiteral("data"));
    WriteBehind worker([] {});
    {
        // The block destroys the file while the worker is still alive, with its 100 bytes accepted
        // but not handed over.
        DigestingFile file(path);
        file.createBehind(&worker);
        QCOMPARE(file.write(QByteArray(100, 'x')), 100);
    }
    QVERIFY(!QFileInfo::exists(path));
    // The worker goes on with the next file.
    DigestingFile next(path);
    // Same name and same worker, so this also shows that the dropped file left nothing behind that
    // blocks its successor.
    next.createBehind(&worker);
    QCOMPARE(next.write(QByteArray(100, 'y')), 100);
    next.writesDoneOrWake();
    QVERIFY(next.finishWrites());
    next.close();
    QCOMPARE(QFileInfo(path).size(), 100);
}

QTEST_GUILESS_MAIN(TestDigestingFile)
#include "tst_digestingfile.moc"
