#include "core/plaininireader.h"
#include "core/productfilelist.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace
{

// Exposes the reserved capacity, which is otherwise invisible.
class InspectableFileList : public ProductFileList
{
public:
    qsizetype capacity() const { return files.capacity(); }
};

// directory|fileName|checksum|fileSize|unpackedChecksum|unpackedSize|unpackedFileName
QString describe(const ProductFileEntry &e)
{
    return QStringList({e.directory, e.fileName, e.checksum, QString::number(e.fileSize),
                        e.unpackedChecksum, QString::number(e.unpackedSize), e.unpackedFileName})
        .join(QLatin1Char('|'));
}

QStringList entriesOf(const ProductFileList &fileList)
{
    QStringList out;
    for (int i = 0; i < fileList.getSize(); ++i) {
        ProductFileEntry entry;
        if (!fileList.get(i, &entry))
            qFatal("entry %d missing", i);
        out << describe(entry);
    }
    return out;
}

} // namespace

class TestProductFileList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsPlainAndPackedEntries();
    void getChecksItsIndex();
    void badFieldCountStopsReading_data();
    void badFieldCountStopsReading();
    void colonsSplitAtTheFirstPair();
    void longListReadInParts();
    void fiveFieldsWithoutNameArePlain();
    void sizes_data();
    void sizes();
    void deleteGroupIsSkippedButReserved();
    void emptyResults_data();
    void emptyResults();
    void nestedKeysAndRepeatedKeys();
    void failureInSecondGroupKeepsFirst();
    void sizesBeyondSignedRangeFailTheList_data();
    void sizesBeyondSignedRangeFailTheList();
    void secondFileIsAppended();
    void pathsLeavingTheirBaseAreSkipped();
    void commasAndEscapesSurvive();
    void readsFromOpenSettingsAtRoot();
    void checksumsReadBackAsWritten_data();
    void checksumsReadBackAsWritten();
    void flags();
    void plainReaderAgreesWithSettings_data();
    void plainReaderAgreesWithSettings();

private:
    QString writeIni(const QByteArray &content);

    std::unique_ptr<QTemporaryDir> tmp;
    int counter = 0;
};

void TestProductFileList::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

// A fresh name per fixture: the INI reader caches files by name.
QString TestProductFileList::writeIni(const QByteArray &content)
{
    const QString path = tmp->filePath(QStringLiteral("product%1.ini").arg(++counter));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestProductFileList::readsPlainAndPackedEntries()
{
    ProductFileList fileList;
    QVERIFY(
        fileList.initializeByProductIni(writeIni("[bin]\n"
                                                 "client=0123456789abcdef0123456789abcdef::1000\n"
                                                 "lib.so.gz=aa::300::bb::900::lib.so\n")));
    QCOMPARE(entriesOf(fileList),
             QStringList({"bin|client|0123456789abcdef0123456789abcdef|1000||0|",
                          "bin|lib.so.gz|aa|300|bb|900|lib.so"}));
    QCOMPARE(fileList.totalSize, 1300ull);

    ProductFileEntry entry;
    QVERIFY(fileList.get(0, &entry));
    QCOMPARE(entry.flags, 0u);
    QVERIFY(!entry.isPacked());
    QVERIFY(fileList.get(1, &entry));
    QVERIFY(entry.isPacked());
}

void TestProductFileList::getChecksItsIndex()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[d]\nf=cs::42\n")));

    QString directory = "unchanged", name = "unchanged", checksum = "unchanged";
    unsigned long long size = 7;
    QVERIFY(fileList.get(0, nullptr));
    QVERIFY(fileList.get(0, nullptr, nullptr, nullptr, &size));
    QCOMPARE(size, 42ull);
    QVERIFY(fileList.get(0, &directory, &name, &checksum, nullptr));
    QCOMPARE(QStringList({directory, name, checksum}), QStringList({"d", "f", "cs"}));

    directory = name = checksum = "unchanged";
    size = 7;
    ProductFileEntry entry;
    entry.checksum = "unchanged";
    for (int index : {-1, fileList.getSize(), 1000}) {
        QVERIFY(!fileList.get(index, &entry));
        QVERIFY(!fileList.get(index, &directory, &name, &checksum, &size));
    }
    QCOMPARE(entry.checksum, QStringLiteral("unchanged"));
    QCOMPARE(QStringList({directory, name, checksum}),
             QStringList({"unchanged", "unchanged", "unchanged"}));
    QCOMPARE(size, 7ull);
}

void TestProductFileList::badFieldCountStopsReading_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("empty value") << QByteArray("");
    QTest::newRow("one field") << QByteArray("cs");
    QTest::newRow("three fields") << QByteArray("cs::1::ucs");
    QTest::newRow("trailing separator") << QByteArray("cs::1::");
    QTest::newRow("four fields") << QByteArray("cs::1::ucs::2");
    QTest::newRow("six fields") << QByteArray("cs::1::ucs::2::name::");
    QTest::newRow("single colons") << QByteArray("cs:1");
}

void TestProductFileList::badFieldCountStopsReading()
{
    QFETCH(QByteArray, value);
    ProductFileList fileList;
    QVERIFY(!fileList.initializeByProductIni(
        writeIni("[d]\na=cs::10\nb=" + value + "\nc=cs::20\n[e]\nf=cs::30\n")));
    QCOMPARE(entriesOf(fileList), QStringList({"d|a|cs|10||0|"}));
    QCOMPARE(fileList.totalSize, 10ull);
}

// A run of colons splits at its first pair, as the list's writer means it.
void TestProductFileList::colonsSplitAtTheFirstPair()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[d]\nf=cs:::5\ng=a:b::7\n")));
    QCOMPARE(entriesOf(fileList), QStringList({"d|f|cs|0||0|", "d|g|a:b|7||0|"}));
}

void TestProductFileList::fiveFieldsWithoutNameArePlain()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[d]\nf=cs::5::ucs::7::\n")));
    ProductFileEntry entry;
    QVERIFY(fileList.get(0, &entry));
    QCOMPARE(describe(entry), QStringLiteral("d|f|cs|5|ucs|7|"));
    QVERIFY(!entry.isPacked());
}

void TestProductFileList::sizes_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<unsigned long long>("size");
    QTest::newRow("small") << QByteArray("123") << 123ull;
    QTest::newRow("zero") << QByteArray("0") << 0ull;
    QTest::newRow("above 32 bits") << QByteArray("4294967296") << 4294967296ull;
    QTest::newRow("5 GB") << QByteArray("5368709120") << 5368709120ull;
    QTest::newRow("largest") << QByteArray("9223372036854775807") << 9223372036854775807ull;
    QTest::newRow("too large") << QByteArray("18446744073709551616") << 0ull;
    QTest::newRow("letters") << QByteArray("12ab") << 0ull;
    QTest::newRow("hex") << QByteArray("0x10") << 0ull;
    QTest::newRow("minus") << QByteArray("-5") << 0ull;
    QTest::newRow("empty") << QByteArray("") << 0ull;
}

void TestProductFileList::sizes()
{
    QFETCH(QByteArray, field);
    QFETCH(unsigned long long, size);
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(
        writeIni("[d]\nplain=cs::" + field + "\npacked=cs::1::ucs::" + field + "::p\n")));
    ProductFileEntry plain, packed;
    QVERIFY(fileList.get(1, &plain));
    QVERIFY(fileList.get(0, &packed));
    QCOMPARE(plain.fileName, QStringLiteral("plain"));
    QCOMPARE(plain.fileSize, size);
    QCOMPARE(packed.unpackedSize, size);
    QCOMPARE(fileList.totalSize, size + 1);
}

void TestProductFileList::sizesBeyondSignedRangeFailTheList_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("plain 2^63") << QByteArray("cs::9223372036854775808");
    QTest::newRow("plain 2^64-1") << QByteArray("cs::18446744073709551615");
    QTest::newRow("unpacked 2^64-1") << QByteArray("cs::1::ucs::18446744073709551615::p");
}

// Such a size would turn negative in signed offsets and switch the length
// cap of a download off.
void TestProductFileList::sizesBeyondSignedRangeFailTheList()
{
    QFETCH(QByteArray, value);
    ProductFileList fileList;
    QVERIFY(!fileList.initializeByProductIni(writeIni("[d]\nf=" + value + "\n")));
}

void TestProductFileList::deleteGroupIsSkippedButReserved()
{
    InspectableFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[delete]\n"
                                                     "old/a=\n"
                                                     "old/b=anything at all\n"
                                                     "old/c=x::y::z\n"
                                                     "[Delete]\n"
                                                     "f=cs::3\n")));
    QCOMPARE(entriesOf(fileList), QStringList({"Delete|f|cs|3||0|"}));
    QCOMPARE(fileList.totalSize, 3ull);
    QVERIFY(fileList.capacity() >= 4);
}

void TestProductFileList::emptyResults_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("missing");
    QTest::newRow("missing file") << QByteArray() << true;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("only delete group") << QByteArray("[delete]\nx=1\n") << false;
    QTest::newRow("only root keys") << QByteArray("x=cs::1\n[General]\ny=cs::2\n") << false;
}

void TestProductFileList::emptyResults()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, missing);
    ProductFileList fileList;
    const QString path = missing ? tmp->filePath(QStringLiteral("absent.ini")) : writeIni(content);
    QVERIFY(fileList.initializeByProductIni(path));
    QCOMPARE(fileList.getSize(), 0);
    QCOMPARE(fileList.totalSize, 0ull);
    QCOMPARE(QFileInfo::exists(path), !missing);
}

void TestProductFileList::nestedKeysAndRepeatedKeys()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[b]\n"
                                                     "f=cs::4\n"
                                                     "[a]\n"
                                                     "sub\\g=cs::2\n"
                                                     "f=cs::1\n"
                                                     "[a/deeper]\n"
                                                     "h=cs::3\n")));
    // Groups, and keys within a group, come in the INI reader's sorted order.
    QCOMPARE(entriesOf(fileList), QStringList({"a|deeper/h|cs|3||0|", "a|f|cs|1||0|",
                                               "a|sub/g|cs|2||0|", "b|f|cs|4||0|"}));
    QCOMPARE(fileList.totalSize, 10ull);
}

void TestProductFileList::failureInSecondGroupKeepsFirst()
{
    ProductFileList fileList;
    QVERIFY(!fileList.initializeByProductIni(
        writeIni("[a]\nx=cs::1\ny=cs::2\n[b]\nz=broken\n[c]\nw=cs::4\n")));
    QCOMPARE(entriesOf(fileList), QStringList({"a|x|cs|1||0|", "a|y|cs|2||0|"}));
    QCOMPARE(fileList.totalSize, 3ull);
}

void TestProductFileList::secondFileIsAppended()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[z]\nlast=cs::100\n")));
    fileList.setFlags(0, 4);
    QVERIFY(fileList.initializeByProductIni(writeIni("[a]\nfirst=cs::1\nsecond=cs::2::u::3::s\n")));
    QCOMPARE(entriesOf(fileList),
             QStringList({"z|last|cs|100||0|", "a|first|cs|1||0|", "a|second|cs|2|u|3|s"}));
    QCOMPARE(fileList.totalSize, 103ull);
    QCOMPARE(fileList.getFlags(0), 4u);
}

void TestProductFileList::pathsLeavingTheirBaseAreSkipped()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[d]\n"
                                                     "../../x=cs::1\n"
                                                     "..\\..\\y=cs::2\n"
                                                     "a/../../b=cs::4\n"
                                                     "abs=cs::8::u::16::/etc/passwd\n"
                                                     "climb=cs::32::u::64::sub/../../up\n"
                                                     "up=cs::128::u::256::..\n"
                                                     "../sideways=cs::512\n"
                                                     "a/../kept=cs::1024\n"
                                                     "..dots=cs::2048\n"
                                                     "ok=cs::4096::u::1::x/../inside\n"
                                                     // Resource paths, which QDir never joins.
                                                     ":rsrc=cs::16384\n"
                                                     "res=cs::32768::u::1:::/i18n/update_de.qm\n"
                                                     "sub/:kept=cs::65536\n"
                                                     "[..]\n"
                                                     "f=cs::8192\n"
                                                     "[:]\n"
                                                     "g=cs::131072\n")));
    QCOMPARE(entriesOf(fileList),
             QStringList({"d|..dots|cs|2048||0|", "d|a/../kept|cs|1024||0|",
                          "d|ok|cs|4096|u|1|x/../inside", "d|sub/:kept|cs|65536||0|"}));
    QCOMPARE(fileList.totalSize, 2048ull + 1024 + 4096 + 65536);
}

void TestProductFileList::commasAndEscapesSurvive()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[d]\n"
                                                     "a=cs::1::u::2::one,two.txt\n"
                                                     "b=\"cs::3::u::4::x, y.txt\"\n"
                                                     "c,d=cs::5\n"
                                                     "e%20f=cs::6\n"
                                                     "g=cs::7 ; a comment\n"
                                                     "h=  cs::8  \n")));
    QCOMPARE(entriesOf(fileList),
             QStringList({"d|a|cs|1|u|2|one,two.txt", "d|b|cs|3|u|4|x, y.txt", "d|c,d|cs|5||0|",
                          "d|e f|cs|6||0|", "d|g|cs|7||0|", "d|h|cs|8||0|"}));

    // What the INI writer makes of such names reads back unchanged.
    const QString path = tmp->filePath(QStringLiteral("written.ini"));
    {
        QSettings out(path, QSettings::IniFormat);
        out.setValue(QStringLiteral("w/a, b;c=d.txt"), QStringLiteral("cs::9::u::10::p, q;r.txt"));
    }
    ProductFileList written;
    QVERIFY(written.initializeByProductIni(path));
    QCOMPARE(entriesOf(written), QStringList({"w|a, b;c=d.txt|cs|9|u|10|p, q;r.txt"}));
}

void TestProductFileList::readsFromOpenSettingsAtRoot()
{
    QSettings settings(writeIni("[delete]\nold=1\n[d]\nf=cs::1\n"), QSettings::IniFormat);
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(&settings));
    QCOMPARE(fileList.getSize(), 1);
    // The caller goes on to read the "delete" group from the same object.
    QCOMPARE(settings.group(), QString());
    settings.beginGroup(QStringLiteral("delete"));
    QCOMPARE(settings.allKeys(), QStringList({"old"}));
}

void TestProductFileList::checksumsReadBackAsWritten_data()
{
    QTest::addColumn<QByteArray>("checksum");
    QTest::newRow("md5") << QByteArray("0123456789abcdeffedcba9876543210");
    QTest::newRow("upper case") << QByteArray("0123456789ABCDEFFEDCBA9876543210");
    QTest::newRow("one digit short") << QByteArray("0123456789abcdeffedcba987654321");
    QTest::newRow("one digit more") << QByteArray("0123456789abcdeffedcba98765432100");
    QTest::newRow("no hex digit") << QByteArray("0123456789abcdefgedcba9876543210");
    QTest::newRow("empty") << QByteArray();
}

// Only an MD5 text in its own form may be kept as its digest: any other
// text must stay what it was, and so never match a file's MD5 text.
void TestProductFileList::checksumsReadBackAsWritten()
{
    QFETCH(QByteArray, checksum);
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(
        writeIni("[d]\nf=" + checksum + "::1::" + checksum + "::2::u\ng=" + checksum + "::3\n")));
    QCOMPARE(entriesOf(fileList), QStringList({"d|f|" + checksum + "|1|" + checksum + "|2|u",
                                               "d|g|" + checksum + "|3||0|"}));
}

void TestProductFileList::flags()
{
    ProductFileList fileList;
    QVERIFY(fileList.initializeByProductIni(writeIni("[d]\na=cs::1\nb=cs::2\nc=cs::3\n")));
    fileList.setFlags(0, 7);
    fileList.setFlags(2, 5);
    QCOMPARE(fileList.getFlags(1), 0u);
    fileList.resetFlags(4);
    QCOMPARE(QList<unsigned>({fileList.getFlags(0), fileList.getFlags(1), fileList.getFlags(2)}),
             QList<unsigned>({3, 0, 1}));
    ProductFileEntry entry;
    QVERIFY(fileList.get(0, &entry));
    QCOMPARE(entry.flags, 3u);
    fileList.setFlags(0, 0);
    QCOMPARE(fileList.getFlags(0), 0u);
}

QTEST_GUILESS_MAIN(TestProductFileList)
#include "tst_productfilelist.moc"

void TestProductFileList::plainReaderAgreesWithSettings_data()
{
    QTest::addColumn<QByteArray>("text");
    // Read by the plain reader, not handed to QSettings.
    QTest::addColumn<bool>("plain");
    const QByteArray m = "0123456789abcdef0123456789abcdef";
    QTest::newRow("as published") << QByteArray("[files]\nd0\\f0.bin=" + m + "::8192\nd0\\f1.bin=" +
                                                m + "::1\n\n[other]\nx=" + m + "::2\n")
                                  << true;
    // "-" sorts before "/": sections and keys by their text as read, not as written.
    QTest::newRow("order as read")
        << QByteArray("[files-x]\nb=c::1\n[files]\nd0\\f0.bin=c::2\nd0-x\\a=c::3\nA=c::4\n_=c::5\n"
                      "d0/f9.bin=c::6\n")
        << true;
    QTest::newRow("escaped names")
        << QByteArray("[my%20dir]\nc%20d=c::1\ne%U00E9%U4E2D=c::2\n%25=c::3\n") << true;
    QTest::newRow("packed, blank inside the name")
        << QByteArray("[files]\na.gz=" + m + "::10::" + m + "::20::a b.txt\n") << true;
    QTest::newRow("delete group") << QByteArray("[delete]\nold\\x.dll=1\n[files]\nk=c::1\n")
                                  << true;
    QTest::newRow("a malformed value stops both")
        << QByteArray("[a]\nk=c::1\n[b]\nk=c::1::x\n[c]\nk=c::1\n") << true;
    QTest::newRow("no trailing newline") << QByteArray("[files]\nk=c::1") << true;
    QTest::newRow("a section as the last line") << QByteArray("[files]\nk=c::1\n[other]") << true;
    QTest::newRow("escape after a separator")
        << QByteArray("[files]\nd0\\a%20b=c::1\nd0/c%U00E9=c::2\n") << true;
    QTest::newRow("separator first") << QByteArray("[files]\n\\a=c::1\n") << false;
    QTest::newRow("separator last") << QByteArray("[files]\na/=c::1\n") << false;
    QTest::newRow("key twice") << QByteArray("[files]\nk=c::1\nk=c::2\n") << false;
    QTest::newRow("section twice")
        << QByteArray("[f]\na=c::1\n[g]\nb=c::1\n[f]\nc=c::3\n") << false;
    QTest::newRow("quoted value") << QByteArray("[files]\nk=\"c::1\"\n") << false;
    QTest::newRow("comma") << QByteArray("[files]\nk=c::1::d::2::a,b\n") << false;
    QTest::newRow("comment") << QByteArray("[files]\n; note\nk=c::1\n") << false;
    QTest::newRow("CRLF") << QByteArray("[files]\r\nk=c::1\r\n") << false;
    QTest::newRow("General") << QByteArray("[General]\nk=c::1\n[files]\nk=c::1\n") << false;
    QTest::newRow("key before a section") << QByteArray("k=c::1\n[files]\nk=c::1\n") << false;
    QTest::newRow("lower-case escape") << QByteArray("[files]\na%2fb=c::1\n") << false;
    QTest::newRow("separators folded")
        << QByteArray("[files]\na\\\\b=c::1\nc/=c::2\nd=c::3\n") << false;
    QTest::newRow("blanks around =") << QByteArray("[files]\nk = c::1\n") << false;
    QTest::newRow("UTF-8 value") << QByteArray("[files]\na.gz=c::1::d::2::\xc3\xa9\n") << false;
    QTest::newRow("section in a section") << QByteArray("[files\\sub]\nk=c::1\n") << false;
}

// A long list is read in parts side by side: sections that cross from one
// part into the next, and keys and blank lines anywhere, read as QSettings
// reads them; a fault in the last part fails the whole.
void TestProductFileList::longListReadInParts()
{
    QByteArray text;
    int section = 0;
    while (text.size() < 2300 * 1024) {
        text += QByteArray("[dir") + QByteArray::number(section) + "]\n";
        const int keys = (section * 7919) % 4000 + (section % 3 == 0 ? 0 : 1);
        for (int k = 0; k < keys; ++k) {
            text += "d" + QByteArray::number(k % 7) + "\\f" + QByteArray::number(k) +
                    ".bin=0123456789abcdef0123456789abcdef::" + QByteArray::number(k) + "\n";
            if (k % 997 == 0)
                text += "\n";
        }
        ++section;
    }
    PlainIniReader reader;
    QVERIFY(reader.read(text));
    ProductFileList fromText;
    QVERIFY(fromText.initializeByProductText(text));
    ProductFileList fromSettings;
    QSettings settings(writeIni(text), QSettings::IniFormat);
    QVERIFY(fromSettings.initializeByProductIni(&settings));
    QCOMPARE(fromText.getSize(), fromSettings.getSize());
    QCOMPARE(entriesOf(fromText), entriesOf(fromSettings));

    QVERIFY(!reader.read(text + "k = c::1\n"));
    QVERIFY(!reader.read(text + "[dir0]\nk=c::1\n"));
}

// The plain reader gives what QSettings gives, in the same order, for every
// text it takes; the others are QSettings' to read.
void TestProductFileList::plainReaderAgreesWithSettings()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, plain);
    PlainIniReader reader;
    QCOMPARE(reader.read(text), plain);

    ProductFileList fromText;
    const bool textRead = fromText.initializeByProductText(text);
    ProductFileList fromSettings;
    QSettings settings(writeIni(text), QSettings::IniFormat);
    QCOMPARE(textRead, fromSettings.initializeByProductIni(&settings));
    QCOMPARE(entriesOf(fromText), entriesOf(fromSettings));
    QVERIFY(!textRead || fromText.getSize() > 0);
    QCOMPARE(fromText.deletedPaths(), fromSettings.deletedPaths());
}
