#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A downloaded tree and an installation tree in one temporary directory:
// <root>/src holds the product ini and the published files, <root>/dst is the
// installation directory, <root> itself stands for "outside the target".
class DirUpdateTree
{
public:
    enum Packing { GoodGzip, CorruptGzip, UpperCaseChecksum };

    DirUpdateTree();
    ~DirUpdateTree();

    bool isValid() const { return root.isValid(); }
    QString rootPath() const { return root.path(); }
    QString source() const;
    QString target() const;
    QString productIni() const;
    QString targetPath(const QString &relative) const;

    // A plain entry; `downloaded` false leaves the published file out of src.
    quint64 plain(const QString &group, const QString &key, const QByteArray &content,
                  bool downloaded = true);
    // A gzip entry unpacked to `unpackedName`; returns the published length.
    quint64 packed(const QString &group, const QString &key, const QString &unpackedName,
                   const QByteArray &content, Packing packing = GoodGzip);
    // A raw product ini line.
    void value(const QString &group, const QString &key, const QString &value);
    void deleteKey(const QString &key)
    {
        value(QStringLiteral("delete"), key, QStringLiteral("1"));
    }
    void writeIni() const;

    // Files in the installation tree (or, with a "../" path, beside it).
    void install(const QString &relative, const QByteArray &content) const;
    // chattr +i/-i; false when the file system does not support it.
    bool setImmutable(const QString &path, bool on);

    // Every entry below `dir`: file contents, links as "-> target".
    static QMap<QString, QByteArray> snapshot(const QString &dir);

private:
    QTemporaryDir root;
    QList<QPair<QString, QList<QPair<QString, QString>>>> groups;
    QStringList immutable;
};

QByteArray md5Text(const QByteArray &data);
QByteArray gzipData(const QByteArray &data);
// Deterministic, partly compressible content of `size` bytes.
QByteArray sampleContent(int size, quint32 seed);
