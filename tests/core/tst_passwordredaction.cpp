#include "core/passwordredaction.h"

#include <QTest>

class TestPasswordRedaction : public QObject
{
    Q_OBJECT

private slots:
    void passwordsLeftOut_data();
    void passwordsLeftOut();
    void settingPasswordsLeftOut_data();
    void settingPasswordsLeftOut();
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
    // Written by hand into mirrors.ini or update.ini, without a scheme.
    QTest::newRow("no scheme, after a colon") << "Stream 0: user:pw@host"
                                              << "Stream 0: user@host";
    QTest::newRow("no scheme, mirror")
        << "unsupported URL scheme \"user\" in \"user:pw@127.0.0.1:8080/\""
        << "unsupported URL scheme \"user\" in \"user@127.0.0.1:8080/\"";
    QTest::newRow("no scheme, proxy setting") << "proxy=user:pw@host:3128"
                                              << "proxy=user@host:3128";
    QTest::newRow("no scheme, scheme-relative") << "//user:pw@host/x"
                                                << "//user@host/x";
    QTest::newRow("unencoded @ in the password") << "http://user:p@ss:w@host/"
                                                 << "http://user@host/";
    QTest::newRow("after a colon") << "proxy:http://u:p@h:1"
                                   << "proxy:http://u@h:1";
    QTest::newRow("in brackets") << "(ftp://u:p@h) [v:w@h2]"
                                 << "(ftp://u@h) [v@h2]";
    QTest::newRow("line start, port") << "u:p@h:21 then u2:p2@h2"
                                      << "u@h:21 then u2@h2";
    // Not URLs: a file name inside a path, a mail address, a time.
    QTest::newRow("name in a path") << "Stream 1, data/a:b@c.txt OK"
                                    << "Stream 1, data/a:b@c.txt OK";
    QTest::newRow("mail address") << "write to support@example.com"
                                  << "write to support@example.com";
    QTest::newRow("time and colon") << "at 12:30 Stream 0: failed"
                                    << "at 12:30 Stream 0: failed";
    QTest::newRow("empty") << ""
                           << "";
}

void TestPasswordRedaction::passwordsLeftOut()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(withoutUrlPasswords(text), shown);
}

void TestPasswordRedaction::settingPasswordsLeftOut_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("url") << "http://user:pw@host:3128"
                         << "http://user@host:3128";
    QTest::newRow("no scheme") << "user:pw@host:3128"
                               << "user@host:3128";
    // Without a host nothing tells a password from a host, but a port.
    QTest::newRow("user and password only") << "user:pw"
                                            << "user:***";
    QTest::newRow("scheme, no host") << "http://user:pw"
                                     << "http://user:***";
    QTest::newRow("host and port") << "localhost:3128"
                                   << "localhost:3128";
    QTest::newRow("url with port") << "http://[::1]:3128/"
                                   << "http://[::1]:3128/";
    QTest::newRow("host only") << "proxyhost"
                               << "proxyhost";
    QTest::newRow("not a url") << "::not a url"
                               << "::not a url";
    QTest::newRow("empty") << ""
                           << "";
}

void TestPasswordRedaction::settingPasswordsLeftOut()
{
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QCOMPARE(withoutSettingPassword(value), shown);
}

QTEST_GUILESS_MAIN(TestPasswordRedaction)
#include "tst_passwordredaction.moc"
