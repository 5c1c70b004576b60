#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Writes a product list's ini text directly, byte for byte as QSettings
// writes the same groups and string values into a new file, so that every
// reader of the lists (the updater's among them) sees what it always saw,
// without the cost of QSettings' maps for a list of 100,000 files.
class ProductListWriter
{
public:
    struct Item {
        QString key; // below its group; "/" separates directories
        QString value;
    };

    // `items` need not be sorted; their keys must be unique within the group.
    void addGroup(const QString &name, const QVector<Item> &items);

    // False when a key would not come back as given (empty, leading, trailing
    // or doubled "/", a NUL), or a group name is no plain name of its own.
    bool isWritable(QString *problem) const;
    // The whole file, as QSettings::sync() would write it; a long group is
    // formatted on up to `jobs` threads.
    QByteArray text(int jobs = 1) const;

private:
    struct Group {
        QString name;
        QVector<Item> items;
    };
    QVector<Group> groups;
};
