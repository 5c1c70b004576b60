#pragma once

#include "core/filedescriptor.h"

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The version server's log on standard output, written by a thread of its
// own so that a slow or stalled reader never holds up an answer: lines that
// the log cannot take are dropped, and how many is logged once it can.
class ServerLog
{
public:
    explicit ServerLog(int fd = 1, std::size_t capacity = 1 << 20);
    ~ServerLog();
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    void line(const QString &text);
    // Lines already stamped and ended by newlines, `lines` of them.
    void append(const char *text, std::size_t size, std::size_t lines);

    // Writes the stamp of the current time (UTC, milliseconds) to `out`,
    // without a terminating NUL; returns its length.
    static std::size_t stamp(char out[32]);

    // Waits up to `milliseconds` for what is queued to be written; for the
    // last lines before the program ends.
    void flush(int milliseconds);

private:
    void run();
    // Writes what it can of `out` without blocking for longer than a short
    // wait; returns false when the log is gone for good.
    bool writeSome(std::string &out);

    int fd;
    FileDescriptor own; // a non-blocking description of a pipe, when it is one
    bool socket = false;
    std::size_t capacity;

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable written;
    std::string queued;
    std::uint64_t dropped = 0;
    bool busy = false;
    bool stopping = false;
    std::thread writer;
};
