#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

// The files of one client version as found on disk, with everything that
// would keep the tree from being published faithfully.
class ProductTree
{
public:
    struct File {
        QString relativePath; // "/"-separated, below the tree's root
        qint64 size = 0;
    };

    // Walks the tree below root without following symbolic links, on up to
    // `jobs` threads, a directory at a time each; files and problems come in
    // the same order whatever the threads. Returns false when anything in it
    // cannot be published; problems() says what.
    bool scan(const QString &root, int jobs = 1);

    const QVector<File> &files() const { return found; }
    const QStringList &problems() const { return refused; }

    // Why one path component cannot be published; empty when it can.
    static QString checkNameComponent(const QString &name);
    // True when the updater's reader would skip the relative path as leaving
    // the directory it is joined to.
    static bool isUnconfined(const QString &relativePath);

private:
    // What one directory holds, in the order of its raw names; a
    // subdirectory's contents go in its place.
    struct Item {
        QString text; // the file's relative path, or the problem
        qint64 size = 0;
        int directory = -1; // the subdirectory's index in the walk, for a directory
        bool problem = false;
    };
    struct Directory {
        QString relative;
        std::vector<Item> items;
    };
    class Walk;

    static void scanDirectory(const QString &root, Directory *directory, Walk *walk);
    void collect(const std::vector<std::unique_ptr<Directory>> &directories, int index);

    QVector<File> found;
    QStringList refused;
};
