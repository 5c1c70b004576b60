#include "session/productfilelist.h"

#include "core/productlistformat.h"
#include "session/freespace.h"

#include <QDir>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <limits>
#include <utility>

namespace
{

// The INI reader turns an unquoted value with commas into a list, whose
// plain string conversion is empty; join it back so that names with commas
// survive (the reader itself drops blanks after each comma).
QString readValue(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    const int type = value.typeId();
    if (type == QMetaType::QStringList || type == QMetaType::QVariantList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Text that is no number reads as 0; false for a number above 2^63-1, which
// no file can have and which would turn negative in signed offsets.
bool readSize(const QString &field, unsigned long long *size)
{
    bool ok = false;
    const unsigned long long value = field.toULongLong(&ok, 10);
    *size = ok ? value : 0;
    return !ok || value <= static_cast<unsigned long long>(std::numeric_limits<qint64>::max());
}

bool isConfined(const ProductFileEntry &entry)
{
    using ProductListFormat::isConfinedPath;
    const QString &installed = entry.isPacked() ? entry.unpackedFileName : entry.fileName;
    if (!isConfinedPath(installed))
        return false;
    // The common case, decided without building the joined path.
    const QString &directory = entry.directory;
    if (!directory.isEmpty() && !directory.startsWith(QLatin1Char('/')) &&
        !directory.startsWith(QLatin1Char(':')) && !directory.contains(QLatin1String("..")) &&
        !entry.fileName.contains(QLatin1String("..")))
        return true;
    return isConfinedPath(directory + QLatin1Char('/') + entry.fileName);
}

} // namespace

bool ProductFileList::initializeByProductIni(const QString &path)
{
    QSettings settings(path, QSettings::IniFormat);
    return initializeByProductIni(&settings);
}

bool ProductFileList::initializeByProductIni(QSettings *settings)
{
    // The key lists are taken group by group up front: they give the
    // capacity to reserve (the "delete" group's keys included) more cheaply
    // than a listing of every key from the root.
    const QStringList groups = settings->childGroups();
    QList<QStringList> keysByGroup;
    keysByGroup.reserve(groups.size());
    qsizetype keyCount = 0;
    for (const QString &group : groups) {
        settings->beginGroup(group);
        keysByGroup.append(settings->allKeys());
        settings->endGroup();
        keyCount += keysByGroup.constLast().size();
    }
    files.reserve(files.size() + keyCount);

    for (qsizetype g = 0; g < groups.size(); ++g) {
        const QString &group = groups.at(g);
        if (group == ProductListFormat::deleteGroup)
            continue;
        settings->beginGroup(group);
        for (const QString &key : std::as_const(keysByGroup.at(g))) {
            const QStringList fields =
                readValue(*settings, key).split(ProductListFormat::fieldSeparator);
            if (fields.size() != 2 && fields.size() != 5) {
                settings->endGroup();
                return false;
            }
            ProductFileEntry entry;
            entry.directory = group;
            entry.fileName = key;
            entry.checksum = fields.at(0);
            bool sizesFit = readSize(fields.at(1), &entry.fileSize);
            if (fields.size() == 5) {
                entry.unpackedChecksum = fields.at(2);
                sizesFit = readSize(fields.at(3), &entry.unpackedSize) && sizesFit;
                entry.unpackedFileName = fields.at(4);
            }
            if (!sizesFit) {
                settings->endGroup();
                return false;
            }
            if (!isConfined(entry))
                continue;
            totalSize = addSaturating(totalSize, entry.fileSize);
            files.append(std::move(entry));
        }
        settings->endGroup();
    }
    return true;
}

int ProductFileList::getSize() const
{
    return static_cast<int>(files.size());
}

bool ProductFileList::get(int index, ProductFileEntry *entry) const
{
    if (index < 0 || index >= files.size())
        return false;
    if (entry)
        *entry = files.at(index);
    return true;
}

bool ProductFileList::get(int index, QString *directory, QString *fileName, QString *checksum,
                          unsigned long long *fileSize) const
{
    if (index < 0 || index >= files.size())
        return false;
    const ProductFileEntry &entry = files.at(index);
    if (directory)
        *directory = entry.directory;
    if (fileName)
        *fileName = entry.fileName;
    if (checksum)
        *checksum = entry.checksum;
    if (fileSize)
        *fileSize = entry.fileSize;
    return true;
}

unsigned int ProductFileList::getFlags(int index) const
{
    return files.at(index).flags;
}

void ProductFileList::setFlags(int index, unsigned int flags)
{
    files[index].flags = flags;
}

void ProductFileList::resetFlags(unsigned int mask)
{
    for (ProductFileEntry &entry : files)
        entry.flags &= ~mask;
}
