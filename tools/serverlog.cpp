/*
 * Producers copy finished lines into one string under the lock, and the writer thread moves that
 * string into a buffer of its own and writes it with the lock released, so a caller waits for a
 * memory copy and not for the reader. Text that does not fit is only counted, and the count later
 * goes out as a line ahead of newer text. The writer leaves its loop once stopping is set,
 * whatever is still queued, so last lines that matter need a flush() before destruction.
 */
#include "tools/serverlog.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace
{

constexpr int waitMs = 100;
constexpr std::size_t chunk = 64 * 1024;

} // namespace

ServerLog::ServerLog(int fd, std::size_t capacity) : fd(fd), capacity(capacity)
{
    struct stat info;
    if (::fstat(fd, &info) == 0) {
        if (S_ISFIFO(info.st_mode)) {
            // O_NONBLOCK on standard output itself would reach whoever shares
            // that pipe; a description of our own keeps it to us.
            char name[64];
            std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
            own.reset(::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        socket = S_ISSOCK(info.st_mode);
    }
    // Started last, because run() uses the descriptor and socket flag settled above.
    writer = std::thread(&ServerLog::run, this);
}

ServerLog::~ServerLog()
{
    {
        // Set under the lock, so that the writer cannot test the flag, miss the wake-up and then
        // go to sleep.
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    writer.join();
}

std::size_t ServerLog::stamp(char out[32])
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    ::gmtime_r(&now.tv_sec, &utc);
    const int length = std::snprintf(out, 32, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                     utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return length > 0 && length < 32 ? static_cast<std::size_t>(length) : 0;
}

void ServerLog::line(const QString &text)
{
    char prefix[32];
    std::string whole(prefix, stamp(prefix));
    whole += ' ';
    whole += text.toUtf8().toStdString();
    whole += '\n';
    append(whole.data(), whole.size(), 1);
}

void ServerLog::append(const char *text, std::size_t size, std::size_t lines)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        // A block is taken whole or not at all: with 1048500 bytes queued and the default capacity
        // of 1048576, 100 more are refused. Text already in the writer's own buffer does not count
        // here.
        if (queued.size() + size > capacity) {
            dropped += lines;
            return;
        }
        first = queued.empty();
        queued.append(text, size);
    }
    if (first)
        wake.notify_one();
}

void ServerLog::flush(int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock);
    // An empty queue alone does not mean written, since run() empties it before writing; busy
    // covers that text.
    written.wait_for(guard, std::chrono::milliseconds(milliseconds),
                     [this] { return queued.empty() && !busy; });
}

bool ServerLog::writeSome(std::string &out)
{
    const int target = own.isValid() ? own.get() : fd;
    pollfd ready = {target, POLLOUT, 0};
    // A timeout leaves `out` as it was and counts as alive, so run() tries again and looks at
    // stopping in between.
    if (::poll(&ready, 1, waitMs) == 0)
        return true;
    const std::size_t size = out.size() < chunk ? out.size() : chunk;
    const ssize_t done = socket ? ::send(target, out.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(target, out.data(), size);
    if (done > 0) {
        out.erase(0, static_cast<std::size_t>(done));
        return true;
    }
    return done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void ServerLog::run()
{
    std::string out;
    auto lastReport = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (out.empty()) {
            busy = false;
            if (queued.empty())
                written.notify_all();
            const auto now = std::chrono::steady_clock::now();
            if (dropped > 0 && now - lastReport >= std::chrono::seconds(1)) {
                char prefix[32];
                out.assign(prefix, stamp(prefix));
                out += ' ' + std::to_string(dropped) + " log lines dropped\n";
                dropped = 0;
                lastReport = now;
            }
            if (out.empty() && queued.empty()) {
                // The time limit lets a pending drop count go out even when no new line arrives.
                wake.wait_for(guard, std::chrono::seconds(1));
                continue;
            }
            out += queued;
            queued.clear();
            busy = true;
        }
        guard.unlock();
        const bool alive = writeSome(out);
        guard.lock();
        if (!alive) {
            // The reader is gone: these lines are lost, and counted so, for a
            // log that may come back.
            for (const char ch : out)
                dropped += ch == '\n';
            out.clear();
        }
    }
}
