#pragma once
// The write side that a ChunkQueue is drained through (a socket, or a test's
// own writer). Each call makes at most one attempt and returns the bytes
// written, 0 when nothing could be written now, or -1 after an error.

#include <sys/types.h>
#include <sys/uio.h>

class WriterInterface {
public:
    virtual ~WriterInterface() = default;
    virtual ssize_t write(const void* data, size_t length) = 0;
    virtual ssize_t writev(const struct iovec* iov, int count) = 0;
    // count bytes of fd starting at offset.
    virtual ssize_t sendfile(int fd, off_t offset, size_t count) = 0;
    // The most bytes of a file range a queue offers one sendfile call.
    virtual size_t fileStep() const { return 2048; }
};
