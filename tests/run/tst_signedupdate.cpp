// A whole update run from a signed list: only a list that verified against a
// trusted key may rewrite the installation's "mirrors.ini".
#include "run/updaterun.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/minisigntool.h"
#include "tests/support/testinstallation.h"

#include <QtTest>

namespace
{
// Runs a whole unattended update against a local nginx and checks when the product may replace the
// installation's mirrors.ini. The product carries a new mirrors.ini and its list is signed in both
// rows; the rows differ only in whether update.ini names the public key. With the key the
// signature is verified and the new file gets installed; without it the old bytes must stay, while
// the run still finishes. The helper below builds the request that the run is created from.
UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Unattended;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}
} // namespace

class TestSignedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void mirrorsFileFollowsTheSignature_data();
    void mirrorsFileFollowsTheSignature();
};

void TestSignedUpdate::mirrorsFileFollowsTheSignature_data()
{
    QTest::addColumn<bool>("keyConfigured");
    QTest::newRow("verified list") << true;
    QTest::newRow("no key: unsigned list") << false;
}

void TestSignedUpdate::mirrorsFileFollowsTheSignature()
{
    QFETCH(bool, keyConfigured);
    TestInstallation inst;
    const MinisignTool::KeyPair key = MinisignTool::generate(inst.work.path(), "publisher");
    QVERIFY2(!key.publicKey.isEmpty(), "minisign -G failed");

    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    // Must differ from what setMirrors() writes, or the final comparison could not tell the two
    // apart. The layout is that of a QSettings array: size=1, then the entry 1\mirror.
    const QByteArray newMirrors =
        "[mirrors]\nsize=1\n1\\mirror=next\n[next]\nurl=" + web.baseUrl().toUtf8() +
        "\nretries=1\ntimeout=0\n";
    TestProduct product = TestInstallation::smallProduct();
    product.addPlain("bin", "mirrors.ini", newMirrors);
    QVERIFY(product.publish(inst.mirror(), "5", TestInstallation::clientType()));
    const QString list = inst.mirror() + "/5/" + TestInstallation::clientType() + ".ini";
    // Signing comes after publish(), because it is the published list file that gets signed; a
    // later change to the list would void the signature.
    QVERIFY(MinisignTool::sign(key, list, list + ".minisig",
                               "version=5 type=" + TestInstallation::clientType()));

    inst.setMirrors({web.baseUrl()});
    // Read before the run, as the run may replace the file.
    const QByteArray oldMirrors = readBytes(inst.installFile("mirrors.ini"));
    if (keyConfigured)
        QVERIFY(writeBytes(inst.installFile("update.ini"),
                           "[update]\npublickey=" + key.publicKey + "\n"));

    UpdateRun run(requestFor(5), inst.install());
    QStringList log;
    connect(&run, &UpdateRun::message, this, [&log](const QString &text) { log << text; });
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QTRY_VERIFY_WITH_TIMEOUT(run.phase() == UpdateRun::Phase::Finished ||
                                 run.phase() == UpdateRun::Phase::Cancelled,
                             60000);
    QCOMPARE(run.phase(), UpdateRun::Phase::Finished);
    QCOMPARE(log.contains(QString("Product list signature verified (key %1)").arg(key.keyId)),
             keyConfigured);
    QCOMPARE(readBytes(inst.installFile("mirrors.ini")), keyConfigured ? newMirrors : oldMirrors);
    // The rest of the product is installed either way.
    QCOMPARE(readBytes(inst.installFile("plain0.bin")), product.files().at(1).content);
}

QTEST_GUILESS_MAIN(TestSignedUpdate)
#include "tst_signedupdate.moc"
