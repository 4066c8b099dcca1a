#pragma once
// An owned file descriptor, closed with its owner. The descriptor stays a
// public member: the code that holds one hands it to *at calls on every
// line, and a getter would only add noise there. get() is for code written
// against owners of the standard library's kind.
//
// Moving hands the descriptor on and leaves -1 behind; assigning into an
// owner closes what it held first.

#include <unistd.h>

#include <utility>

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
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    // Closes what it holds and takes the other descriptor.
    void reset(int other = -1)
    {
        if (fd >= 0 && fd != other)
            ::close(fd);
        fd = other;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

    int fd;
};
