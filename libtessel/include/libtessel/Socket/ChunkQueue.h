#pragma once
// The output buffer of a connection: a chain of chunks that producers fill
// without copying large data (owned strings and byte vectors, borrowed
// buffers, file ranges) and that a socket drains with few system calls.
//
// Every operation takes the queue's mutex (empty() reads a flag the others
// keep), so producers on worker threads and the socket on the loop thread may
// share one queue. add(ChunkQueue&) and
// compress() are meant for queues only one thread touches at that moment (a
// serializer's local queue): they do not hold the other lock throughout.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

class WriterInterface;

// A reusable piece of output memory for streams: a producer reads straight
// into it (a file, a socket) and the queue hands it back to a shared free
// list once its bytes are written. A long transfer then neither copies each
// block once more nor faults in fresh pages for it, which a new vector per
// block costs because the allocator returns freed blocks to the system.
//
// Threads: take() and the return of a piece may happen on any thread.
class OutputPiece {
public:
    static constexpr size_t capacity = 65536;
    // Pieces kept for reuse at most; beyond this a returned piece is freed.
    static constexpr size_t freeListMax = 32;

    struct Return {
        void operator()(OutputPiece* piece) const { give(piece); }
    };
    using Ptr = std::unique_ptr<OutputPiece, Return>;

    // A piece with length 0, from the free list when one waits there.
    static Ptr take();
    // Back to the free list (or freed when that is full); null is ignored.
    static void give(OutputPiece* piece);
    // Pieces waiting in the free list now.
    static size_t freeCount();

    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    // The bytes of data() that hold output.
    size_t length = 0;

private:
    OutputPiece() = default;
    // Left uninitialised: only the first length bytes are ever read.
    unsigned char _data[capacity];
};

class ChunkQueue {
public:
    enum Kind : int32_t {
        OwnedString = 0,
        OwnedVector = 1,
        Borrowed = 2,
        FileRange = 3,
        Transient = 4,
        Piece = 5,
    };

    struct Chunk {
        int32_t kind;
        union {
            std::string* str;
            std::vector<unsigned char>* vec;
            OutputPiece* piece;
            const char* mem;
            int fd;
        } source;
        size_t size; // borrowed buffers and file ranges; the others use their own length
        size_t sent; // for a file range also the file offset of its next byte
    };

    ChunkQueue() = default;
    ChunkQueue(ChunkQueue&& other);
    ChunkQueue& operator=(ChunkQueue&& other);
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;
    ~ChunkQueue();

    // Each returns the number of bytes added.
    size_t add(std::string* data); // takes ownership
    size_t add(const std::string& data); // copies
    size_t add(std::vector<unsigned char>* data); // takes ownership
    // Takes the piece; its first length bytes are queued, and the piece
    // goes back to the free list once they are sent or dropped.
    size_t add(OutputPiece::Ptr piece);
    // Borrowed: the caller keeps the bytes alive and unchanged until they are
    // sent or the queue is cleared.
    size_t add(const char* data, size_t length);
    // Borrowed only while the caller's send runs: ownTransient() copies what
    // of them is still queued before the caller returns, so that bytes
    // written at once are never copied.
    size_t addTransient(const char* data, size_t length);
    // The file's bytes 0 .. length; the queue takes the descriptor, which must
    // be positioned at offset 0.
    size_t add(int fd, size_t length);
    // Moves every chunk of other to the end of this queue; returns other's
    // size.
    size_t add(ChunkQueue& other);

    void prepend(std::string* data);
    void prepend(const std::string& data);

    void clear();
    // Replaces every transient chunk by an owned copy of its unsent bytes.
    // When a copy cannot be made it throws, and that chunk and everything
    // behind it are dropped.
    void ownTransient();

    // One write through the writer: a gathered run of up to 32 memory chunks,
    // or at most 2048 bytes of a file range. Returns the writer's result; an
    // empty queue gives -1 with errno EAGAIN.
    ssize_t send(WriterInterface& writer);

    bool empty() const;
    size_t size() const;
    // A file range waits (each holds a descriptor open).
    bool holdsFile() const;
    size_t size_noMutex() const;
    bool isCompressable() const;
    // The queued bytes as they lie, when they are memory alone in at most
    // max pieces (empty ones left out): their count, with iov filled unless
    // null; -1 when a file range waits or more pieces would be needed. The
    // pieces stay valid until the queue changes.
    int memoryPieces(struct iovec* iov, int max) const;

    // Replaces the content by one gzip member of it. False (content kept)
    // when a file range is queued or zlib fails.
    bool compress();

private:
    static size_t lengthOf(const Chunk& c);
    // The bytes of a memory chunk (any kind but a file range).
    static const char* memoryOf(const Chunk& c);
    static void release(Chunk& c);
    void clearLocked();
    void pushBack(const Chunk& c);
    size_t addMemory(Kind kind, const char* data, size_t length);
    void popFront();
    bool emptyLocked() const { return _head == _chunks.size(); }
    // Under _mtx, after every change of the chunks: what empty() reports.
    void noteLocked() { _holding.store(!emptyLocked(), std::memory_order_release); }

    mutable std::mutex _mtx;
    // Whether chunks are queued, kept by every change under the mutex: a
    // socket asks empty() several times per answer (may it write at once,
    // is the output drained), and a lock for each was a tenth of the cost
    // of a tiny answer's own work on the loop thread.
    std::atomic<bool> _holding{false};
    // The chunks from _head on; sending drops them from the front by moving
    // _head, so a queue that is filled and drained again and again (a
    // connection's output) keeps reusing one allocation.
    std::vector<Chunk> _chunks;
    size_t _head = 0;
};
