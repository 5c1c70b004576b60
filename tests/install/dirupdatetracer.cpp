// Runs one DirectoryUpdate with its syncs, renames and links recorded by the
// sync trace library it is linked against, and adds the install's own marks
// to the same record: "staged <staging path>" once a new file lies complete
// under its staging name, "finished <result>" once updateContent returned.
// Usage: KVL_SYNC_TRACE=FILE dirupdatetracer SOURCE PRODUCT_INI TARGET
#include "install/directoryupdate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{

void mark(const QByteArray &line)
{
    static const int fd =
        ::open(std::getenv("KVL_SYNC_TRACE"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ::write(fd, line.constData(), size_t(line.size())) != line.size())
        std::perror("trace");
}

class MarkedUpdate : public DirectoryUpdate
{
protected:
    void stepReached(Step step, const QString &path) override
    {
        if (step != Step::Staged)
            return;
        // As the kernel names it, like the paths of the trace.
        const QFileInfo staged(path);
        mark("staged\t" + QFile::encodeName(staged.absoluteDir().canonicalPath()) + '/' +
             QFile::encodeName(staged.fileName()) + '\n');
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 || !std::getenv("KVL_SYNC_TRACE"))
        return 64;
    MarkedUpdate update;
    const bool read = update.updateContent(nullptr, args.at(1), args.at(2), args.at(3));
    mark("finished\t" + QByteArray::number(read ? 1 : 0) + '\n');
    std::printf("%d failed\n", update.failedCount());
    return read ? 0 : 1;
}
