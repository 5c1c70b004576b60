// Records the syncs and the renames and links a process makes, one line per
// call, in the file that KVL_SYNC_TRACE names; without it every call only
// passes through. A program linked against this library, or started with it
// in LD_PRELOAD, has its calls of these functions come here first: the
// install tests read the order of syncs and renames from the record, which a
// kill cannot show because the page cache outlives the process.
//
// Lines, tab-separated: "<call>-begin <target>" before a sync and
// "<call> <target> <result>" after it; "<call> <from> <to> <result>" after a
// rename or link. Paths are absolute as the kernel resolves the directory
// descriptors; results are 0 or the errno.
//
// KVL_SYNC_FAIL makes chosen calls fail without making them, as a failing
// disk or a file system without hard links would: "call=errno" pairs
// separated by commas, e.g. "syncfs=5,fsync=5" or "link=1,linkat=1";
// "renameat2-exchange" is renameat2 with RENAME_EXCHANGE alone.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

int traceFile()
{
    static const int fd = [] {
        const char *name = std::getenv("KVL_SYNC_TRACE");
        return name && *name ? ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

// One write per line: lines of several threads never mix.
void trace(const char *format, ...)
{
    const int fd = traceFile();
    if (fd < 0)
        return;
    char line[3 * PATH_MAX];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0 && size_t(length) < sizeof line) {
        const ssize_t written = ::write(fd, line, size_t(length));
        (void)written;
    }
}

std::string describeDescriptor(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length < 0 || size_t(length) == sizeof target)
        return "fd:" + std::to_string(fd);
    return std::string(target, size_t(length));
}

std::string resolve(int dirFd, const char *name)
{
    if (name[0] == '/')
        return name;
    if (dirFd != AT_FDCWD)
        return describeDescriptor(dirFd) + '/' + name;
    char directory[PATH_MAX];
    return std::string(::getcwd(directory, sizeof directory) ? directory : "?") + '/' + name;
}

// The errno that KVL_SYNC_FAIL gives `call`, or 0.
int injected(const char *call)
{
    const char *list = std::getenv("KVL_SYNC_FAIL");
    if (!list)
        return 0;
    const size_t length = std::strlen(call);
    for (const char *at = list; *at;) {
        if (std::strncmp(at, call, length) == 0 && at[length] == '=')
            return std::atoi(at + length + 1);
        const char *comma = std::strchr(at, ',');
        if (!comma)
            break;
        at = comma + 1;
    }
    return 0;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int resultOf(int returned)
{
    return returned == 0 ? 0 : errno;
}

// A sync with the lines around it; errno as the real call left it.
template <typename Call> int tracedSync(const char *call, const char *target, Call real)
{
    trace("%s-begin\t%s\n", call, target);
    const int fault = injected(call);
    if (fault)
        errno = fault;
    const int returned = fault ? -1 : real();
    const int error = errno;
    trace("%s\t%s\t%d\n", call, target, resultOf(returned));
    errno = error;
    return returned;
}

// Resolved before the call: the source name is gone after it.
template <typename Call>
int tracedMove(const char *call, int fromFd, const char *from, int toFd, const char *to, Call real,
               const char *faultName = nullptr)
{
    const std::string fromPath = resolve(fromFd, from);
    const std::string toPath = resolve(toFd, to);
    const int fault = injected(faultName ? faultName : call);
    if (fault)
        errno = fault;
    const int returned = fault ? -1 : real();
    const int error = errno;
    trace("%s\t%s\t%s\t%d\n", call, fromPath.c_str(), toPath.c_str(), resultOf(returned));
    errno = error;
    return returned;
}

} // namespace

extern "C" {

int syncfs(int fd) noexcept
{
    static const auto real = next<int (*)(int)>("syncfs");
    return tracedSync("syncfs", describeDescriptor(fd).c_str(), [fd] { return real(fd); });
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    return tracedSync("fsync", describeDescriptor(fd).c_str(), [fd] { return real(fd); });
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    return tracedSync("fdatasync", describeDescriptor(fd).c_str(), [fd] { return real(fd); });
}

void sync() noexcept
{
    static const auto real = next<void (*)()>("sync");
    tracedSync("sync", "/", [] {
        real();
        return 0;
    });
}

int rename(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return tracedMove("rename", AT_FDCWD, from, AT_FDCWD, to, [&] { return real(from, to); });
}

int renameat(int fromFd, const char *from, int toFd, const char *to) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return tracedMove("renameat", fromFd, from, toFd, to,
                      [&] { return real(fromFd, from, toFd, to); });
}

int renameat2(int fromFd, const char *from, int toFd, const char *to, unsigned flags) noexcept
{
    static const auto real =
        next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return tracedMove(
        "renameat2", fromFd, from, toFd, to, [&] { return real(fromFd, from, toFd, to, flags); },
        flags == RENAME_EXCHANGE ? "renameat2-exchange" : "renameat2");
}

int link(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("link");
    return tracedMove("link", AT_FDCWD, from, AT_FDCWD, to, [&] { return real(from, to); });
}

int linkat(int fromFd, const char *from, int toFd, const char *to, int flags) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    return tracedMove("linkat", fromFd, from, toFd, to,
                      [&] { return real(fromFd, from, toFd, to, flags); });
}

} // extern "C"
