#pragma once

#include <unistd.h>

// Owns one file or socket descriptor and closes it when it goes.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd; }
    bool isValid() const { return fd >= 0; }
    // Closes now, so that a late write error is seen; false on such an error.
    bool close()
    {
        const int closing = fd;
        fd = -1;
        return closing < 0 || ::close(closing) == 0;
    }
    void reset(int descriptor = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }

private:
    int fd = -1;
};
