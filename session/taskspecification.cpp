#include "session/taskspecification.h"

#include <QDir>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <utility>

namespace
{

const QString fieldSeparator = QStringLiteral("::");
const QString deleteGroup = QStringLiteral("delete");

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

unsigned long long readSize(const QString &field)
{
    bool ok = false;
    const unsigned long long size = field.toULongLong(&ok, 10);
    return ok ? size : 0;
}

// QDir's notion of absolute: a leading ":" names a resource, which
// QDir::absoluteFilePath returns as it stands instead of joining it.
bool isAbsolute(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char(':'));
}

// A path is joined to a base directory by every consumer, so it must not be
// able to leave it.
bool isConfined(const QString &path)
{
    if (isAbsolute(path))
        return false;
    // Resolving never makes up a "..": without one the path stays inside.
    if (!path.contains(QLatin1String("..")))
        return true;
    const QString clean = QDir::cleanPath(path);
    return clean != QLatin1String("..") && !clean.startsWith(QLatin1String("../"));
}

bool isConfined(const FileSpecification &entry)
{
    const QString &installed = entry.isPacked() ? entry.unpackedFileName : entry.fileName;
    if (!isConfined(installed))
        return false;
    // The common case, decided without building the joined path.
    const QString &directory = entry.directory;
    if (!directory.isEmpty() && !isAbsolute(directory) &&
        !directory.contains(QLatin1String("..")) && !entry.fileName.contains(QLatin1String("..")))
        return true;
    return isConfined(directory + QLatin1Char('/') + entry.fileName);
}

} // namespace

bool TaskSpecification::initializeByProductIni(const QString &path)
{
    QSettings settings(path, QSettings::IniFormat);
    return initializeByProductIni(&settings);
}

bool TaskSpecification::initializeByProductIni(QSettings *settings)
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
        if (group == deleteGroup)
            continue;
        settings->beginGroup(group);
        for (const QString &key : std::as_const(keysByGroup.at(g))) {
            const QStringList fields = readValue(*settings, key).split(fieldSeparator);
            if (fields.size() != 2 && fields.size() != 5) {
                settings->endGroup();
                return false;
            }
            FileSpecification entry;
            entry.directory = group;
            entry.fileName = key;
            entry.checksum = fields.at(0);
            entry.fileSize = readSize(fields.at(1));
            if (fields.size() == 5) {
                entry.unpackedChecksum = fields.at(2);
                entry.unpackedSize = readSize(fields.at(3));
                entry.unpackedFileName = fields.at(4);
            }
            if (!isConfined(entry))
                continue;
            totalSize += entry.fileSize;
            files.append(std::move(entry));
        }
        settings->endGroup();
    }
    return true;
}

int TaskSpecification::getSize() const
{
    return static_cast<int>(files.size());
}

bool TaskSpecification::get(int index, FileSpecification *entry) const
{
    if (index < 0 || index >= files.size())
        return false;
    if (entry)
        *entry = files.at(index);
    return true;
}

bool TaskSpecification::get(int index, QString *directory, QString *fileName, QString *checksum,
                            unsigned long long *fileSize) const
{
    if (index < 0 || index >= files.size())
        return false;
    const FileSpecification &entry = files.at(index);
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

unsigned int TaskSpecification::getFlags(int index) const
{
    return files.at(index).flags;
}

void TaskSpecification::setFlags(int index, unsigned int flags)
{
    files[index].flags = flags;
}

void TaskSpecification::resetFlags(unsigned int mask)
{
    for (FileSpecification &entry : files)
        entry.flags &= ~mask;
}
