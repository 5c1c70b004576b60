#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The files of one client version as found on disk, with everything that
// would keep the tree from being published faithfully.
class ProductTree
{
public:
    struct File {
        QString relativePath; // "/"-separated, below the tree's root
        qint64 size = 0;
    };

    // Walks the tree below root without following symbolic links. Returns
    // false when anything in it cannot be published; problems() says what.
    bool scan(const QString &root);

    const QVector<File> &files() const { return found; }
    const QStringList &problems() const { return refused; }

    // Why one path component cannot be published; empty when it can.
    static QString checkNameComponent(const QString &name);
    // True when the updater's reader would skip the relative path as leaving
    // the directory it is joined to.
    static bool isUnconfined(const QString &relativePath);

private:
    void scanDirectory(const QString &root, const QString &relativeDirectory);
    void refuse(const QString &relativePath, const QString &why);

    QVector<File> found;
    QStringList refused;
};
