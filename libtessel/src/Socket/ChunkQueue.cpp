/*
 * Keeps outgoing data as an ordered list of chunks (owned strings and vectors, pooled pieces,
 * foreign memory, file ranges) and passes it to a writer step by step. The add calls append under
 * the queue's mutex; send offers the front to the writer and releases what was written. Slots
 * before _head are spent and already released, so walks over live data start at _head. Copying a
 * chunk record does not copy what it points to, so a chunk must reach release() once, from
 * whichever queue holds it last. Pieces come from and return to one process-wide free list with
 * its own lock.
 */
#include "libtessel/Socket/ChunkQueue.h"

#include "libtessel/Socket/WriterInterface.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr int kMaxIov = 32;
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Never destroyed: a queue that outlives static destruction (one owned by a
// static object) still returns its pieces safely.
struct FreePieces {
    std::mutex mutex;
    std::vector<OutputPiece*> pieces;
};

FreePieces& freePieces()
{
    static auto* list = new FreePieces;
    return *list;
}

} // namespace

OutputPiece::Ptr OutputPiece::take()
{
    FreePieces& f = freePieces();
    {
        std::lock_guard<std::mutex> lk(f.mutex);
        if (!f.pieces.empty()) {
            OutputPiece* piece = f.pieces.back();
            f.pieces.pop_back();
            // Only the length is reset; the bytes of the previous use are still in the piece.
            piece->length = 0;
            return Ptr(piece);
        }
    }
    return Ptr(new OutputPiece);
}

// Takes back ownership of a piece. Up to freeListMax pieces are parked for take(); one beyond that
// is deleted, after the list's lock has been let go.
void OutputPiece::give(OutputPiece* piece)
{
    if (!piece)
        return;
    FreePieces& f = freePieces();
    {
        std::lock_guard<std::mutex> lk(f.mutex);
        if (f.pieces.size() < freeListMax) {
            // Reserves the full size once, so that later push_backs here do not allocate while the
            // lock is held.
            if (f.pieces.capacity() < freeListMax)
                f.pieces.reserve(freeListMax);
            f.pieces.push_back(piece);
            return;
        }
    }
    delete piece;
}

size_t OutputPiece::freeCount()
{
    FreePieces& f = freePieces();
    std::lock_guard<std::mutex> lk(f.mutex);
    return f.pieces.size();
}

ChunkQueue::ChunkQueue(ChunkQueue&& other)
{
    std::lock_guard<std::mutex> src(other._mtx);
    _chunks = std::move(other._chunks);
    _head = other._head;
    // The chunks now belong to this queue, so the source forgets them without release(); releasing
    // them would free data that is still to be sent.
    other._chunks.clear();
    other._head = 0;
    other.noteLocked();
    noteLocked();
}

ChunkQueue& ChunkQueue::operator=(ChunkQueue&& other)
{
    // Moving a queue onto itself would lock the same mutex twice and then clear the data to be
    // kept.
    if (&other == this)
        return *this;
    std::lock_guard<std::mutex> src(other._mtx);
    std::lock_guard<std::mutex> lk(_mtx);
    clearLocked();
    _chunks = std::move(other._chunks);
    _head = other._head;
    other._chunks.clear();
    other._head = 0;
    other.noteLocked();
    noteLocked();
    return *this;
}

// Caller holds _mtx. Spent slots are cut off once they are at least half of the vector: with 10
// slots and _head 5, the 5 live chunks move to the front; with _head 4 nothing moves. An erase
// thus moves no more chunks than it removes, which keeps appending cheap on average.
void ChunkQueue::pushBack(const Chunk& c)
{
    if (_chunks.empty()) {
        _chunks.reserve(8);
    } else if (_head > 0 && _head >= _chunks.size() - _head) {
        // A queue that never drains completely (a stream kept topped up)
        // would otherwise grow by every chunk it ever held.
        _chunks.erase(_chunks.begin(), _chunks.begin() + static_cast<std::ptrdiff_t>(_head));
        _head = 0;
    }
    _chunks.push_back(c);
    noteLocked();
}

// Caller holds _mtx, has a live chunk at _head and has already released it; this merely steps past
// the slot. When the last one goes, the vector is emptied but keeps its allocation.
void ChunkQueue::popFront()
{
    if (++_head == _chunks.size()) {
        _chunks.clear();
        _head = 0;
    }
    noteLocked();
}

ChunkQueue::~ChunkQueue()
{
    clearLocked();
}

// Full length of a chunk, including what was already sent. Owned strings and vectors are asked
// directly and their size field stays 0; the other kinds rely on size.
size_t ChunkQueue::lengthOf(const Chunk& c)
{
    switch (c.kind) {
    case OwnedString:
        return c.source.str->size();
    case OwnedVector:
        return c.source.vec->size();
    default:
        return c.size;
    }
}

// Start of the chunk's bytes, without the sent offset, which callers add. Not for FileRange, which
// has a descriptor and no memory; callers sort that kind out first.
const char* ChunkQueue::memoryOf(const Chunk& c)
{
    switch (c.kind) {
    case OwnedString:
        return c.source.str->data();
    case OwnedVector:
        return reinterpret_cast<const char*>(c.source.vec->data());
    case Piece:
        return reinterpret_cast<const char*>(c.source.piece->data());
    default:
        return c.source.mem;
    }
}

// Gives up what the chunk owns. Borrowed and Transient memory belongs to someone else and is left
// alone; a FileRange owns its descriptor, so a queued fd is closed here.
void ChunkQueue::release(Chunk& c)
{
    switch (c.kind) {
    case OwnedString:
        delete c.source.str;
        break;
    case OwnedVector:
        delete c.source.vec;
        break;
    case Piece:
        OutputPiece::give(c.source.piece);
        break;
    case FileRange:
        ::close(c.source.fd);
        break;
    default:
        break;
    }
}

size_t ChunkQueue::add(std::string* data)
{
    Chunk c{OwnedString, {}, 0, 0};
    c.source.str = data;
    std::lock_guard<std::mutex> lk(_mtx);
    pushBack(c);
    // Read while the lock is still held: once it is let go, a thread that sends may delete the
    // string.
    return data->size();
}

size_t ChunkQueue::add(const std::string& data)
{
    return add(new std::string(data));
}

size_t ChunkQueue::add(std::vector<unsigned char>* data)
{
    Chunk c{OwnedVector, {}, 0, 0};
    c.source.vec = data;
    std::lock_guard<std::mutex> lk(_mtx);
    pushBack(c);
    return data->size();
}

size_t ChunkQueue::add(OutputPiece::Ptr piece)
{
    Chunk c{Piece, {}, piece->length, 0};
    c.source.piece = piece.get();
    std::lock_guard<std::mutex> lk(_mtx);
    pushBack(c);
    // The Ptr lets go only after the chunk is stored, so if pushBack throws, the piece still has
    // an owner.
    piece.release();
    return c.size;
}

size_t ChunkQueue::addMemory(Kind kind, const char* data, size_t length)
{
    Chunk c{kind, {}, length, 0};
    c.source.mem = data;
    std::lock_guard<std::mutex> lk(_mtx);
    pushBack(c);
    return length;
}

size_t ChunkQueue::add(const char* data, size_t length)
{
    return addMemory(Borrowed, data, length);
}

size_t ChunkQueue::addTransient(const char* data, size_t length)
{
    return addMemory(Transient, data, length);
}

// Turns Transient chunks into owned copies, for when the caller's memory is about to go away. Only
// the unsent rest is copied: a 100-byte chunk with 30 sent becomes a 70-byte vector with sent 0.
// If a copy fails, that chunk and all behind it are dropped, and the exception goes on to the
// caller.
void ChunkQueue::ownTransient()
{
    std::lock_guard<std::mutex> lk(_mtx);
    for (size_t i = _head; i < _chunks.size(); ++i) {
        Chunk& c = _chunks[i];
        if (c.kind != Transient)
            continue;
        const auto* from = reinterpret_cast<const unsigned char*>(c.source.mem) + c.sent;
        std::vector<unsigned char>* copy;
        try {
            copy = new std::vector<unsigned char>(from, from + (c.size - c.sent));
        } catch (...) {
            // The bytes are the caller's and go away with it: the rest of
            // the queue cannot be sent in order any more.
            while (_chunks.size() > i) {
                release(_chunks.back());
                _chunks.pop_back();
            }
            if (emptyLocked()) {
                _chunks.clear();
                _head = 0;
            }
            noteLocked();
            throw;
        }
        c.kind = OwnedVector;
        c.source.vec = copy;
        // Zero because lengthOf() asks the vector from now on.
        c.size = 0;
        c.sent = 0;
    }
}

size_t ChunkQueue::add(int fd, size_t length)
{
    Chunk c{FileRange, {}, length, 0};
    c.source.fd = fd;
    std::lock_guard<std::mutex> lk(_mtx);
    pushBack(c);
    return length;
}

size_t ChunkQueue::add(ChunkQueue& other)
{
    if (&other == this)
        return size();
    std::lock_guard<std::mutex> lk(_mtx);
    // The other queue belongs to the calling thread alone (a serializer's
    // local queue), so its size needs no lock of its own.
    size_t moved = other.size_noMutex();
    if (emptyLocked()) {
        // Takes the other's storage whole and leaves it this one's
        // (empty) allocation for its next use.
        _chunks.swap(other._chunks);
        std::swap(_head, other._head);
    } else {
        for (size_t i = other._head; i < other._chunks.size(); ++i)
            pushBack(other._chunks[i]);
    }
    // Both branches have handed the chunks over, so they are cleared here without release().
    other._chunks.clear();
    other._head = 0;
    other.noteLocked();
    noteLocked();
    return moved;
}

void ChunkQueue::prepend(std::string* data)
{
    Chunk c{OwnedString, {}, 0, 0};
    c.source.str = data;
    std::lock_guard<std::mutex> lk(_mtx);
    // A spent slot in front of _head is reused if there is one: with _head 3 the chunk goes into
    // slot 2 and nothing moves. Otherwise all chunks shift by one.
    if (_head > 0)
        _chunks[--_head] = c;
    else
        _chunks.insert(_chunks.begin(), c);
    noteLocked();
}

void ChunkQueue::prepend(const std::string& data)
{
    prepend(new std::string(data));
}

void ChunkQueue::clearLocked()
{
    // Stops at _head, since the slots below it were released when they were sent.
    while (_chunks.size() > _head) {
        release(_chunks.back());
        _chunks.pop_back();
    }
    _chunks.clear();
    _head = 0;
    noteLocked();
}

void ChunkQueue::clear()
{
    std::lock_guard<std::mutex> lk(_mtx);
    clearLocked();
}

bool ChunkQueue::empty() const
{
    // Reads the atomic flag without the lock, so another thread may change the answer right after.
    return !_holding.load(std::memory_order_acquire);
}

size_t ChunkQueue::size() const
{
    std::lock_guard<std::mutex> lk(_mtx);
    return size_noMutex();
}

bool ChunkQueue::holdsFile() const
{
    std::lock_guard<std::mutex> lk(_mtx);
    for (size_t i = _head; i < _chunks.size(); ++i)
        if (_chunks[i].kind == FileRange)
            return true;
    return false;
}

size_t ChunkQueue::size_noMutex() const
{
    size_t total = 0;
    for (size_t i = _head; i < _chunks.size(); ++i)
        total += lengthOf(_chunks[i]) - _chunks[i].sent;
    return total;
}

bool ChunkQueue::isCompressable() const
{
    std::lock_guard<std::mutex> lk(_mtx);
    return std::none_of(_chunks.begin() + static_cast<std::ptrdiff_t>(_head), _chunks.end(),
                        [](const Chunk& c) { return c.kind == FileRange; });
}

// Lists the unsent memory in order and returns the number of entries, or -1 if there is a
// FileRange or more than max non-empty chunks. With a null iov it just counts. The entries point
// into the chunks and hold only until those are sent or cleared.
int ChunkQueue::memoryPieces(struct iovec* iov, int max) const
{
    std::lock_guard<std::mutex> lk(_mtx);
    int n = 0;
    for (size_t i = _head; i < _chunks.size(); ++i) {
        const Chunk& c = _chunks[i];
        if (c.kind == FileRange)
            return -1;
        const size_t left = lengthOf(c) - c.sent;
        if (left == 0)
            continue;
        if (n == max)
            return -1;
        if (iov)
            iov[n] = {const_cast<char*>(memoryOf(c) + c.sent), left};
        ++n;
    }
    return n;
}

ssize_t ChunkQueue::send(WriterInterface& writer)
{
    std::lock_guard<std::mutex> lk(_mtx);
    auto dropSpent = [this] {
        while (!emptyLocked() && lengthOf(_chunks[_head]) == _chunks[_head].sent) {
            release(_chunks[_head]);
            popFront();
        }
    };
    // Guarantees that the head has unsent bytes. The sendfile branch depends on it: if no memory
    // was gathered, the head must be a file range.
    dropSpent();
    if (emptyLocked()) {
        errno = EAGAIN;
        return -1;
    }

    struct iovec iov[kMaxIov];
    int n = 0;
    for (size_t i = _head; i < _chunks.size(); ++i) {
        const Chunk& c = _chunks[i];
        if (n == kMaxIov)
            break;
        size_t left = lengthOf(c) - c.sent;
        if (c.kind == FileRange) {
            // A file range with data ends the batch, since later memory must not overtake it; an
            // empty one is passed over.
            if (left > 0)
                break;
            continue;
        }
        if (left == 0)
            continue;
        iov[n].iov_base = const_cast<char*>(memoryOf(c) + c.sent);
        iov[n].iov_len = left;
        ++n;
    }

    ssize_t r;
    if (n > 0) {
        r = writer.writev(iov, n);
    } else {
        Chunk& f = _chunks[_head];
        // The sent count doubles as the file offset, so a range starts at the beginning of its
        // file. One call covers at most fileStep() bytes.
        r = writer.sendfile(f.source.fd, static_cast<off_t>(f.sent), std::min(f.size - f.sent, writer.fileStep()));
    }

    if (r > 0) {
        size_t left = static_cast<size_t>(r);
        // Spreads the written bytes over the chunks. With chunks of 100, 50 and 80 and r = 120,
        // the first is released and the second gets sent = 20.
        while (left > 0 && !emptyLocked()) {
            Chunk& c = _chunks[_head];
            size_t rest = lengthOf(c) - c.sent;
            if (left >= rest) {
                left -= rest;
                release(c);
                popFront();
            } else {
                c.sent += left;
                left = 0;
            }
        }
        // Empty chunks right behind the last one written go now, so that the queue does not count
        // as holding something with no bytes left.
        dropSpent();
    }
    return r;
}

// Replaces the queue's content with one gzip-format vector. The chunks are only read until the
// result is complete, so a failure returns false with the queue as it was.
bool ChunkQueue::compress()
{
    z_stream zs{};
    // The negative window size makes zlib write raw deflate data, without its own header and
    // trailer; the gzip ones are added by hand below.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        Log::log(Log::WARNING, 1, nullptr, 0, "Error while initializing zlib structure");
        return false;
    }

    std::unique_lock<std::mutex> lk(_mtx);
    size_t n = size_noMutex();
    // Room for the data plus some growth, the 10-byte header and the 8-byte trailer. For n = 1000
    // that is about 1130 bytes, of which deflate may use all but 18.
    auto* out = new std::vector<unsigned char>(static_cast<size_t>(n * 1.1 + 12 + 10 + 8), 0);
    std::copy(std::begin(kGzipHeader), std::end(kGzipHeader), out->begin());
    zs.next_out = out->data() + 10;
    zs.avail_out = static_cast<uInt>(out->size() - 18);

    auto fail = [&](const char* msg) {
        deflateEnd(&zs);
        delete out;
        if (msg)
            Log::log(Log::WARNING, 1, nullptr, 0, msg);
        return false;
    };

    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t i = _head; i < _chunks.size(); ++i) {
        const Chunk& c = _chunks[i];
        if (c.kind == FileRange)
            return fail(nullptr);
        size_t left = lengthOf(c) - c.sent;
        if (left == 0)
            continue;
        const unsigned char* p;
        switch (c.kind) {
        case OwnedString:
            p = reinterpret_cast<const unsigned char*>(c.source.str->data());
            break;
        case OwnedVector:
            p = c.source.vec->data();
            break;
        case Piece:
            p = c.source.piece->data();
            break;
        default:
            p = reinterpret_cast<const unsigned char*>(c.source.mem);
            break;
        }
        p += c.sent;
        crc = crc32(crc, p, static_cast<uInt>(left));
        zs.next_in = const_cast<unsigned char*>(p);
        zs.avail_in = static_cast<uInt>(left);
        if (deflate(&zs, Z_NO_FLUSH) != Z_OK || zs.avail_in != 0)
            return fail("Error while compressing output");
    }
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        return fail("Error while flushing compression buffers");

    size_t compressed = zs.total_out;
    unsigned char* trailer = out->data() + 10 + compressed;
    // The gzip trailer holds the checksum and the uncompressed length modulo 2^32, each with the
    // lowest byte first: 0x12345678 is stored as 78 56 34 12.
    uint32_t values[2] = {static_cast<uint32_t>(crc), static_cast<uint32_t>(n)};
    for (int v = 0; v < 2; ++v)
        for (int b = 0; b < 4; ++b)
            trailer[v * 4 + b] = static_cast<unsigned char>(values[v] >> (8 * b));
    out->resize(10 + compressed + 8);

    if (deflateEnd(&zs) != Z_OK) {
        delete out;
        Log::log(Log::WARNING, 1, nullptr, 0, "Error while finishing compression");
        return false;
    }
    lk.unlock();
    clear();
    add(out);
    return true;
}
