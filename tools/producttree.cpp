#include "tools/producttree.h"

#include "core/applicationfiles.h"
#include "core/productlistformat.h"
#include "install/directoryupdate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// The updater stages every file under a prefix and moves its own files aside
// under another before it renames them into place, so a file name must leave
// room for the longer of the two within the file system's 255 bytes.
int longestInstallableName()
{
    static const int longest =
        255 - static_cast<int>(std::max(DirectoryUpdate::stagingPrefix().toUtf8().size(),
                                        getSpecialFileRenamePrefix().toUtf8().size()));
    return longest;
}

struct DirDeleter {
    void operator()(DIR *listing) const { ::closedir(listing); }
};

} // namespace

// The directories still to read, shared by the threads of one scan.
class ProductTree::Walk
{
public:
    // Takes a new directory to read; returns its index.
    int add(const QString &relative)
    {
        const std::lock_guard<std::mutex> guard(lock);
        directories.push_back(std::make_unique<Directory>());
        directories.back()->relative = relative;
        pending.push_back(static_cast<int>(directories.size()) - 1);
        ++unfinished;
        ready.notify_one();
        return static_cast<int>(directories.size()) - 1;
    }
    // The next directory to read (`done`, when given, is finished), or none
    // once every one is read.
    Directory *next(Directory *done)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (done && --unfinished == 0)
            ready.notify_all();
        ready.wait(guard, [this] { return !pending.empty() || unfinished == 0; });
        if (pending.empty())
            return nullptr;
        const int index = pending.front();
        pending.pop_front();
        return directories[index].get();
    }
    // Only once the threads are done.
    const std::vector<std::unique_ptr<Directory>> &all() const { return directories; }

private:
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::unique_ptr<Directory>> directories;
    std::deque<int> pending;
    int unfinished = 0;
};

bool ProductTree::scan(const QString &root, int jobs)
{
    found.clear();
    refused.clear();
    Walk walk;
    walk.add(QString());
    const auto work = [&root, &walk] {
        for (Directory *directory = walk.next(nullptr); directory; directory = walk.next(directory))
            scanDirectory(root, directory, &walk);
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < std::max(1, jobs); ++i)
        threads.emplace_back(work);
    work();
    for (std::thread &thread : threads)
        thread.join();
    collect(walk.all(), 0);
    return refused.isEmpty();
}

void ProductTree::collect(const std::vector<std::unique_ptr<Directory>> &directories, int index)
{
    for (const Item &item : directories[index]->items) {
        if (item.directory >= 0)
            collect(directories, item.directory);
        else if (item.problem)
            refused.append(item.text);
        else
            found.append(File{item.text, item.size});
    }
}

QString ProductTree::checkNameComponent(const QString &name)
{
    for (const QChar ch : name) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            return QStringLiteral("the name holds a control character");
        // QSettings documents the backslash as its own separator in keys.
        if (ch == QLatin1Char('\\'))
            return QStringLiteral("the name holds a backslash, which the product list cannot "
                                  "carry in a key");
    }
    return QString();
}

bool ProductTree::isUnconfined(const QString &relativePath)
{
    // The updater's own rule, so that nothing is published that it refuses.
    return relativePath.isEmpty() || !ProductListFormat::isConfinedPath(relativePath);
}

void ProductTree::scanDirectory(const QString &root, Directory *into, Walk *walk)
{
    const QString &relativeDirectory = into->relative;
    std::vector<Item> &items = into->items;
    const auto refuse = [&items](const QString &relativePath, const QString &why) {
        Item item;
        item.text = QStringLiteral("%1: %2").arg(relativePath, why);
        item.problem = true;
        items.push_back(item);
    };
    const QString directory =
        relativeDirectory.isEmpty() ? root : root + QLatin1Char('/') + relativeDirectory;
    // The raw names, because the toolkit's own listing silently leaves out
    // names that do not decode.
    const std::unique_ptr<DIR, DirDeleter> listing(::opendir(QFile::encodeName(directory)));
    if (!listing) {
        refuse(relativeDirectory.isEmpty() ? QStringLiteral(".") : relativeDirectory,
               QStringLiteral("directory cannot be read"));
        return;
    }
    QList<QByteArray> rawNames;
    while (const dirent *item = ::readdir(listing.get())) {
        const QByteArray raw(item->d_name);
        if (raw != "." && raw != "..")
            rawNames.append(raw);
    }
    std::sort(rawNames.begin(), rawNames.end());
    const int directoryFd = ::dirfd(listing.get());

    for (const QByteArray &raw : std::as_const(rawNames)) {
        const QString name = QFile::decodeName(raw);
        const QString relative =
            relativeDirectory.isEmpty() ? name : relativeDirectory + QLatin1Char('/') + name;
        if (QFile::encodeName(name) != raw) {
            refuse(relative, QStringLiteral("the name is not valid UTF-8"));
            continue;
        }
        // One lstat by the directory's descriptor rather than the toolkit's
        // several calls on the whole path: a tree has many files.
        struct stat info = {};
        if (::fstatat(directoryFd, raw.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            refuse(relative, QStringLiteral("file cannot be read"));
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            refuse(relative,
                   QStringLiteral("symbolic link (to %1)")
                       .arg(QFileInfo(directory + QLatin1Char('/') + name).symLinkTarget()));
            continue;
        }
        const QString nameProblem = checkNameComponent(name);
        if (!nameProblem.isEmpty()) {
            refuse(relative, nameProblem);
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            Item item;
            item.directory = walk->add(relative);
            items.push_back(item);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            refuse(relative, QStringLiteral("not a regular file or directory"));
            continue;
        }
        if (::faccessat(directoryFd, raw.constData(), R_OK, 0) != 0) {
            refuse(relative, QStringLiteral("file cannot be read"));
            continue;
        }
        if (raw.size() > longestInstallableName()) {
            refuse(relative,
                   QStringLiteral("the file name is %1 bytes long; the updater can install "
                                  "names of at most %2 bytes (it writes a file as \"%3\" + "
                                  "its name first)")
                       .arg(raw.size())
                       .arg(longestInstallableName())
                       .arg(DirectoryUpdate::stagingPrefix()));
            continue;
        }
        if (isUnconfined(relative)) {
            refuse(relative, QStringLiteral("the updater would not install a file of this name"));
            continue;
        }
        Item item;
        item.text = relative;
        item.size = static_cast<qint64>(info.st_size);
        items.push_back(item);
    }
}
