#include "core/passwordredaction.h"

#include <QTest>

class TestPasswordRedaction : public QObject
{
    Q_OBJECT

private slots:
    void passwordsLeftOut_data();
    void passwordsLeftOut();
};

void TestPasswordRedaction::passwordsLeftOut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("proxy") << "proxy http://user:s3cret@127.0.0.1:3128 refused"
                           << "proxy http://user@127.0.0.1:3128 refused";
    QTest::newRow("socks, empty user") << "socks5://:pw@host:1080"
                                       << "socks5://@host:1080";
    QTest::newRow("two urls") << "ftp://a:b@m1/x then https://c:d%40e@m2/y"
                              << "ftp://a@m1/x then https://c@m2/y";
    QTest::newRow("user only") << "ftp://anonymous@m1/x"
                               << "ftp://anonymous@m1/x";
    QTest::newRow("port, no user") << "http://127.0.0.1:8080/a@b"
                                   << "http://127.0.0.1:8080/a@b";
    QTest::newRow("no url") << "Stream 0: user:pw@host"
                            << "Stream 0: user:pw@host";
}

void TestPasswordRedaction::passwordsLeftOut()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(withoutUrlPasswords(text), shown);
}

QTEST_GUILESS_MAIN(TestPasswordRedaction)
#include "tst_passwordredaction.moc"
