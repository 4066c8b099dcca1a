#pragma once
// An owned file descriptor, closed with its owner. The descriptor stays a
// public member: the code that holds one hands it to *at calls on every
// line, and a getter would only add noise there.

#include <unistd.h>

class UniqueFd {
public:
    explicit UniqueFd(int descriptor = -1) : fd(descriptor) {}
    ~UniqueFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // Closes what it holds and takes the other descriptor.
    void reset(int other = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }

    int fd;
};
