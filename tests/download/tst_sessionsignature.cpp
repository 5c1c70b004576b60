// The product list's signature, checked against trusted keys before the list
// is read, and the caps on the list's size and time, against real mirrors. A failed
// request is not repeated here: the pauses of fail-over are not under test.

#include "core/minisignpublickey.h"
#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/minisigntool.h"
#include "tests/support/sessiontestsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// These values belong together: listOn(), nothingButTheList() and the trusted comment repeat the
// version and type as literal text. Changing one means changing them all.
const QString version = "12";
const QString clientType = "client_linux_amd64";
const QString goodComment = "version=12 type=client_linux_amd64";

// Builds three files, bin/f0 to bin/f2, with the pattern arguments (3000, 70), (3001, 71) and
// (3002, 72). The tests later compare each downloaded file with the content held here.
TestProduct smallProduct()
{
    TestProduct product;
    for (int i = 0; i < 3; ++i)
        product.addPlain("bin", QString("f%1").arg(i), patternBytes(3000 + i, 70 + i));
    return product;
}

// Path of the published list below a server's root directory. Its signature stands beside it with
// ".minisig" appended.
QString listOn(const QString &root)
{
    return root + "/12/client_linux_amd64.ini";
}

// A complete update.ini with one trusted key and two streams.
QByteArray keyLine(const QByteArray &publicKey)
{
    return "[update]\nstreams=2\npublickey=" + publicKey + "\n";
}

// Compares beginnings of lines, so an expected text may stop before a part that changes from run
// to run, such as the current time.
bool hasLine(const QStringList &log, const QString &prefix)
{
    for (const QString &line : log) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

// Tells whether a mirror was asked for the list alone. The prefix also covers the list's
// ".minisig". An empty log gives true, so the callers show by other checks that the mirror was
// really asked.
bool nothingButTheList(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (!path.startsWith(QLatin1String("/12/client_linux_amd64.ini")))
            return false;
    }
    return true;
}
} // namespace

// The tests run the client against real local servers: publish a product, sign its list, start the
// servers, run a SessionProbe to its end, then compare its log, the servers' logs and the files on
// disk. The two key pairs are shared by all tests and are not changed after initTestCase().
class TestSessionSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signatureDecidesOverTheList_data();
    void signatureDecidesOverTheList();
    void missingSignatureFailsOver();
    void signedListOverFtp();
    void capsFailTheRequest_data();
    void capsFailTheRequest();
    void listRace_data();
    void listRace();

private:
    QTemporaryDir keys;
    // The client is configured with this key's public half wherever a key is configured. The other
    // pair makes signatures that are correct but come from an unknown key.
    MinisignTool::KeyPair trusted;
    MinisignTool::KeyPair other;
};

// Qt Test runs this before the tests and skips them all if it fails, so no test has to cope with
// an empty key.
void TestSessionSignature::initTestCase()
{
    QVERIFY(keys.isValid());
    trusted = MinisignTool::generate(keys.path(), "trusted");
    other = MinisignTool::generate(keys.path(), "other");
    QVERIFY2(!trusted.publicKey.isEmpty() && !other.publicKey.isEmpty(), "minisign -G failed");
}

// A row says how the list is signed, what is altered afterwards and which log line must follow.
// The expected text also decides the outcome: a row beginning with "Stream 0" is a refusal, any
// other is accepted.
void TestSessionSignature::signatureDecidesOverTheList_data()
{
    QTest::addColumn<QString>("signing"); // "prehashed", "legacy", "other key", "none"
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("changed"); // "", "list", "comment"
    QTest::addColumn<bool>("keyConfigured");
    QTest::addColumn<QString>("expected"); // a log line's beginning; %1 the key id

    // The %1 is filled in by the test with the id of the key that signed, which differs from run
    // to run as the keys are newly generated.
    const QString verified = "Product list signature verified (key %1)";
    const QString error = "Stream 0 reported error: ";
    QTest::newRow("good, prehashed") << "prehashed" << goodComment << "" << true << verified;
    QTest::newRow("good, legacy") << "legacy" << goodComment << "" << true << verified;
    QTest::newRow("a byte of the list changed")
        << "prehashed" << goodComment << "list" << true << error + "signature does not match";
    QTest::newRow("a byte of the trusted comment changed")
        << "prehashed" << goodComment << "comment" << true
        << error + "trusted comment does not match";
    QTest::newRow("key not trusted")
        << "other key" << goodComment << "" << true << error + "key id unknown: %1";
    // Here the signature matches and the key is trusted. The trusted comment alone shows that the
    // list belongs to version 11, so an old signed list can't stand in for the current one.
    QTest::newRow("an old list served as this version")
        << "prehashed"
        << "version=11 type=client_linux_amd64"
        << "" << true << error + "signed for version 11 (expected 12)";
    QTest::newRow("another type's list")
        << "prehashed"
        << "version=12 type=client_windows"
        << "" << true << error + "signed for type client_windows (expected client_linux_amd64)";
    // The text ends at "(now " because the time that follows depends on the clock.
    QTest::newRow("expired") << "prehashed" << goodComment + " expires=2020-01-01T00:00:00Z"
                             << "" << true << error + "expired on 2020-01-01T00:00:00Z (now ";
    QTest::newRow("every mirror unsigned")
        << "none" << goodComment << "" << true << error + "signature missing";
    // With no publickey set an unsigned list is accepted, but with a notice, and the session must
    // not call the list verified.
    QTest::newRow("no key configured") << "none" << goodComment << "" << false
                                       << "Product list is not signed: no trusted key configured";
}

void TestSessionSignature::signatureDecidesOverTheList()
{
    QFETCH(QString, signing);
    QFETCH(QString, comment);
    QFETCH(QString, changed);
    QFETCH(bool, keyConfigured);
    QFETCH(QString, expected);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct();
    // Both mirrors get the same treatment, so failing over from one to the other can't turn a
    // refusal into a success.
    const QString roots[] = {work.filePath("m0"), work.filePath("m1")};
    for (const QString &root : roots) {
        QVERIFY(product.publish(root, version, clientType));
        const QString list = listOn(root);
        if (signing != "none")
            QVERIFY(MinisignTool::sign(signing == "other key" ? other : trusted, list,
                                       list + ".minisig", comment, signing == "legacy"));
        // The alteration comes after the signing, so the signature still belongs to the earlier
        // bytes. Doing it before would just produce a validly signed different list.
        if (changed == "list") {
            QByteArray bytes = readBytes(list);
            bytes[bytes.indexOf('=') + 1] = 'f'; // the MD5 of a file of the list
            QVERIFY(writeBytes(list, bytes));
        } else if (changed == "comment") {
            // Changes one character in the signature file's trusted comment. The list and its own
            // signature stay as they were, so the error has to come from the separate check of the
            // comment.
            QByteArray bytes = readBytes(list + ".minisig");
            bytes.replace("type=client_linux_amd64", "type=client_linux_amd65");
            QVERIFY(writeBytes(list + ".minisig", bytes));
        }
    }
    NginxServer mirror0(roots[0]);
    NginxServer mirror1(roots[1]);
    QVERIFY2(mirror0.start(), qPrintable(mirror0.errorString()));
    QVERIFY2(mirror1.start(), qPrintable(mirror1.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{mirror0.baseUrl(), 1, 0}, {mirror1.baseUrl(), 1, 0}});
    probe.setUpdateIni(keyConfigured ? keyLine(trusted.publicKey) : "[update]\nstreams=2\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));

    // arg() is called only if there is a %1 to replace, since Qt warns about a missing
    // placeholder. A list signed by the other key is reported with that key's id.
    const QString line = expected.contains("%1")
                             ? expected.arg(signing == "other key" ? other.keyId : trusted.keyId)
                             : expected;
    QVERIFY2(hasLine(probe.log, line), qPrintable(line + "\n" + probe.log.join('\n')));
    const bool accepted = !expected.startsWith("Stream 0");
    QCOMPARE(probe.finished, accepted ? 1 : 0);
    QCOMPARE(probe.cancelled, accepted ? 0 : 1);
    // Accepted and verified are two things: the row without a configured key finishes, but
    // isListVerified() stays false.
    QCOMPARE(probe.session()->isListVerified(), accepted && keyConfigured);
    if (accepted) {
        for (const ProductFile &f : product.files())
            QCOMPARE(readBytes(probe.downloadDir() + "/" + f.publishedPath()), f.content);
        // The notice must appear exactly once without a key, however many files follow, and not at
        // all with one.
        QCOMPARE(probe.log.count("Product list is not signed: no trusted key configured"),
                 keyConfigured ? 0 : 1);
        return;
    }
    // Refused on both mirrors, with no file of the list fetched or kept.
    int refusals = 0;
    // startsWith() adds 0 or 1 for each line. Two refusals mean one for each mirror: neither was
    // asked twice, and the second was judged like the first.
    for (const QString &entry : probe.log)
        refusals += entry.startsWith(line);
    QCOMPARE(refusals, 2);
    QVERIFY2(nothingButTheList(mirror0.requestedPaths()),
             qPrintable(mirror0.requestedPaths().join('\n')));
    QVERIFY(nothingButTheList(mirror1.requestedPaths()));
    // The list is fetched before it can be checked, so a refusal has to remove it again.
    QVERIFY2(QDir(probe.downloadDir()).isEmpty(), "the refused list was left");
}

// A mirror without a signature costs a change of mirror, not the update, as long as another one
// has a good signature.
void TestSessionSignature::missingSignatureFailsOver()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct();
    QVERIFY(product.publish(work.filePath("unsigned"), version, clientType));
    QVERIFY(product.publish(work.filePath("signed"), version, clientType));
    const QString list = listOn(work.filePath("signed"));
    QVERIFY(MinisignTool::sign(trusted, list, list + ".minisig", goodComment));
    NginxServer unsignedMirror(work.filePath("unsigned"));
    NginxServer signedMirror(work.filePath("signed"));
    QVERIFY2(unsignedMirror.start(), qPrintable(unsignedMirror.errorString()));
    QVERIFY2(signedMirror.start(), qPrintable(signedMirror.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{unsignedMirror.baseUrl(), 1, 0}, {signedMirror.baseUrl(), 1, 0}});
    // Keys of others may stand beside the one that signed.
    probe.setUpdateIni("[update]\nstreams=1\npublickey=" + other.publicKey + "," +
                       trusted.publicKey + "\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);

    const int refused = probe.log.indexOf("Stream 0 reported error: signature missing");
    QVERIFY2(refused >= 0, qPrintable(probe.log.join('\n')));
    // The line right after the refusal must be the change of mirror. value() returns an empty
    // string past the end of the log, where operator[] would assert.
    QCOMPARE(probe.log.value(refused + 1), QString("Stream 0 change mirror to 1"));
    QVERIFY(probe.log.indexOf(
                QString("Product list signature verified (key %1)").arg(trusted.keyId)) > refused);
    // Shows that the signature was requested and found missing, rather than not asked for at all.
    QVERIFY(unsignedMirror.requestedPaths().contains("/12/client_linux_amd64.ini.minisig"));
    // The unsigned mirror holds the very same files, yet after its refusal nothing but the list
    // may have been asked of it.
    QVERIFY(nothingButTheList(unsignedMirror.requestedPaths()));
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(probe.downloadDir() + "/" + f.publishedPath()), f.content);
    // The signature serves the check and is not left in the download directory beside the list.
    QVERIFY(!QFile::exists(probe.downloadDir() + "/client_linux_amd64.ini.minisig"));
}

// Repeats the fail-over with FTP servers, where a missing signature is reported in FTP's own way
// but has to end in the same log line.
void TestSessionSignature::signedListOverFtp()
{
    // Mirror 0 serves over FTP without a signature, mirror 1 over FTP with a
    // legacy one.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct();
    QVERIFY(product.publish(work.filePath("unsigned"), version, clientType));
    QVERIFY(product.publish(work.filePath("signed"), version, clientType));
    const QString list = listOn(work.filePath("signed"));
    QVERIFY(MinisignTool::sign(trusted, list, list + ".minisig", goodComment, true));
    VsftpdServer unsignedMirror(work.filePath("unsigned"));
    VsftpdServer signedMirror(work.filePath("signed"));
    QVERIFY2(unsignedMirror.start(), qPrintable(unsignedMirror.errorString()));
    QVERIFY2(signedMirror.start(), qPrintable(signedMirror.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{unsignedMirror.baseUrl(), 1, 0}, {signedMirror.baseUrl(), 1, 0}});
    // One stream: the files come from the mirror that delivered the list.
    probe.setUpdateIni("[update]\nstreams=1\npublickey=" + trusted.publicKey + "\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(probe.log.contains("Stream 0 reported error: signature missing"),
             qPrintable(probe.log.join('\n')));
    QVERIFY(
        probe.log.contains(QString("Product list signature verified (key %1)").arg(trusted.keyId)));
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(probe.downloadDir() + "/" + f.publishedPath()), f.content);
    // The unsigned server may have transferred its list, which comes before the check, but none of
    // the product files.
    QVERIFY2(nothingButTheList(unsignedMirror.transferredPaths()),
             qPrintable(unsignedMirror.transferredPaths().join('\n')));
}

// Each row breaks one limit: the list's size, the time for the list, or the signature's size.
void TestSessionSignature::capsFailTheRequest_data()
{
    QTest::addColumn<QString>("fault"); // a faultserver.py prefix, or "bigsig"
    QTest::addColumn<QString>("reason");
    QTest::newRow("endless list") << "endless/"
                                  << "product list larger than 64 MiB";
    // The 2 s are the listtimeout that the test writes into update.ini. The data keeps trickling
    // in, so this is a limit on the whole transfer and not on silence.
    QTest::newRow("dripping list") << "drip/"
                                   << "product list not received within 2 s";
    QTest::newRow("oversized signature") << "bigsig"
                                         << "product list signature larger than 4 KiB";
}

// The list is correctly signed in each row, so a failure comes from the cap and not from the
// signature. There is a single mirror, hence a broken cap ends the session.
void TestSessionSignature::capsFailTheRequest()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct();
    QVERIFY(product.publish(work.filePath("root"), version, clientType));
    const QString list = listOn(work.filePath("root"));
    QVERIFY(MinisignTool::sign(trusted, list, list + ".minisig", goodComment));
    if (fault == "bigsig") {
        QByteArray signature = readBytes(list + ".minisig");
        // The 5000 newlines alone exceed the 4 KiB (4096 bytes) allowed, while the real signature
        // still stands unchanged in front of them.
        QVERIFY(writeBytes(list + ".minisig", signature + QByteArray(5000, '\n')));
    }
    FaultServer faults(work.filePath("root"));
    QVERIFY2(faults.start(), qPrintable(faults.errorString()));

    SessionProbe probe(work.filePath("client"));
    // The oversized signature is an ordinary file on disk and is served without a fault prefix.
    // The other two rows name the fault in the URL.
    probe.setMirrors({{faults.url(fault == "bigsig" ? QString() : fault), 1, 0}});
    // The 2 s apply to the endless list as well, so it has to pass 64 MiB before they are over, or
    // the reason would be the other one.
    probe.setUpdateIni("[update]\nstreams=1\nlisttimeout=2\npublickey=" + trusted.publicKey + "\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(120000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.cancelled, 1);
    QVERIFY2(probe.log.contains("Stream 0 reported error: " + reason),
             qPrintable(probe.log.join('\n')));
    // What had arrived when the cap struck must be gone. If not, the message names the files left.
    QVERIFY2(QDir(probe.downloadDir()).isEmpty(),
             qPrintable(QDir(probe.downloadDir()).entryList(QDir::Files).join(' ')));
}

// A row lists the mirrors in order, the index of the one whose list is used, and the time the
// whole update may take, from fromMs up to but not including toMs. The lower limits lie 500 ms
// below the expected moment to allow for timer inaccuracy.
void TestSessionSignature::listRace_data()
{
    // faultserver.py prefixes before "good/" or "bad/" (a list whose
    // signature does not match), or "nginx" for nginx serving the good one.
    QTest::addColumn<QStringList>("mirrors");
    QTest::addColumn<int>("winner");
    QTest::addColumn<int>("fromMs");
    QTest::addColumn<int>("toMs");
    // After 5 s of silence the second mirror is asked as well.
    QTest::newRow("stalling first, the list from the second")
        << QStringList{"stall/good/", "nginx"} << 1 << 4500 << 8000;
    // The first sends its list at 6 s and is refused; the second's comes at 8 s.
    QTest::newRow("first refused while the second is slow")
        << QStringList{"late/a/6/bad/", "late/b/3/good/"} << 1 << 7500 << 11000;
    // The second is asked at 5 s and stays silent; the first delivers at 6 s. Asking a second
    // mirror must therefore not give up the first request.
    QTest::newRow("first late but first, the stalling second cancelled")
        << QStringList{"late/c/6/good/", "stall/good/"} << 0 << 5500 << 9000;
    // Whichever of the others is asked first, a silent one gives way after 5 s.
    QTest::newRow("two stalling, the list from the third")
        << QStringList{"stall/good/", "stall/good/", "nginx"} << 2 << 4500 << 13000;
}

// Runs an update against mirrors that are silent, late or wrong, and checks by clock and log which
// one supplied the list.
void TestSessionSignature::listRace()
{
    QFETCH(QStringList, mirrors);
    QFETCH(int, winner);
    QFETCH(int, fromMs);
    QFETCH(int, toMs);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct();
    // Both sites start as the same correctly signed product. The list of "bad" is altered
    // afterwards, so its signature no longer fits.
    for (const QString &name : {QString("good"), QString("bad")}) {
        const QString list = listOn(work.filePath(name));
        QVERIFY(product.publish(work.filePath(name), version, clientType));
        QVERIFY(MinisignTool::sign(trusted, list, list + ".minisig", goodComment));
    }
    QByteArray changed = readBytes(listOn(work.filePath("bad")));
    changed[changed.indexOf('=') + 1] = 'f';
    QVERIFY(writeBytes(listOn(work.filePath("bad")), changed));
    // The fault server's root is the directory above both sites, so a URL ends in "good/" or
    // "bad/" behind the fault prefix. nginx serves "good" directly as its root.
    FaultServer faults(work.path());
    NginxServer web(work.filePath("good"));
    QVERIFY2(faults.start(), qPrintable(faults.errorString()));
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    const auto url = [&](const QString &site) {
        return site == "nginx" ? web.baseUrl() : faults.url(site);
    };

    SessionProbe probe(work.filePath("client"));
    QList<SessionProbe::Mirror> list;
    for (const QString &site : mirrors)
        list << SessionProbe::Mirror{url(site), 1, 0};
    probe.setMirrors(list);
    probe.setUpdateIni(keyLine(trusted.publicKey));
    QElapsedTimer clock;
    // Started before the probe, so the time includes the start of the session as well as the
    // download of the files after the race.
    clock.start();
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    // Read at once, to keep the checks that follow out of the measured time.
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(probe.finished, 1);
    QVERIFY(probe.session()->isListVerified());
    QVERIFY2(elapsed >= fromMs && elapsed < toMs,
             qPrintable(QString::number(elapsed) + "\n" + probe.log.join('\n')));
    // The mirrors' URLs as the log shows them, the version appended.
    const QString asked = url(mirrors[winner > 0 ? winner : 1]) + version;
    // If the first mirror wins, this looks for the second, which must have been asked although its
    // answer was not used. Otherwise it looks for the winner.
    QVERIFY2(hasLine(probe.log, "Asking " + asked + " for the file list as well"),
             qPrintable(probe.log.join('\n')));
    // The line must be there if a later mirror won and be absent if the first one did.
    QCOMPARE(hasLine(probe.log, "The file list came first from " + asked), winner > 0);
    // A refused list ends the first's part, not the race.
    QCOMPARE(probe.log.contains("Stream 0 reported error: signature does not match"),
             mirrors[0].contains("bad/"));
    // The first keeps its request while another is asked.
    QCOMPARE(probe.log.filter("change mirror").isEmpty(), winner == 0);
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(probe.downloadDir() + "/" + f.publishedPath()), f.content);
    // The list kept must be byte for byte the good one. In the row with a refused first mirror
    // this also shows that the altered list did not remain in place.
    QVERIFY(readBytes(probe.downloadDir() + "/client_linux_amd64.ini") ==
            readBytes(listOn(work.filePath("good"))));
    // Nothing of the request that lost is left.
    QDirIterator left(probe.downloadDir(), QDir::Files, QDirIterator::Subdirectories);
    // Searches the subdirectories too, since the product's files are stored below the download
    // directory.
    while (left.hasNext()) {
        const QString path = left.next();
        // Neither the second request's ".kvl-second" file nor a signature may outlive the race,
        // whichever side won.
        QVERIFY2(!path.endsWith(".kvl-second") && !path.endsWith(".minisig"), qPrintable(path));
    }
}

// No display is needed; the QCoreApplication created here runs the event loop for the probe's
// transfers and timers.
QTEST_GUILESS_MAIN(TestSessionSignature)
#include "tst_sessionsignature.moc"
