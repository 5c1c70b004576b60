/*
 * Holds a descriptor number, with -1 for none, and forbids copying, since a copy would close the
 * same number a second time.
 */
#pragma once

#include <unistd.h>

// Owns one socket descriptor and closes it when it goes.
class SocketHandle
{
public:
    SocketHandle() = default;
    explicit SocketHandle(int descriptor) : fd(descriptor) {}
    ~SocketHandle() { reset(); }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;

    int get() const { return fd; }
    bool isValid() const { return fd >= 0; }
    void reset(int descriptor = -1)
    {
        // The descriptor held so far is closed before the new one is taken over.
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }

private:
    int fd = -1;
};
