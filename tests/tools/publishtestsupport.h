/*
 * Writes a map of relative paths as real files, and reads files and MD5 sums back in a form that
 * tests can compare.
 */
#pragma once

// What the publisher's tests share: a tree of files, a finished process, and
// reading and writing files.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QTest>

namespace publishtest
{

using Tree = QMap<QString, QByteArray>; // relative path -> content

const QString clientType = QStringLiteral("client_linux_amd64");

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// A failed check returns from this function only: the test is marked as failed, but the caller
// runs on with part of the tree.
inline void writeTree(const QString &root, const Tree &tree)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        QCOMPARE(file.write(it.value()), it.value().size());
    }
}

inline QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// An unreadable file gives a marker text, so that it differs from an empty one.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace publishtest
