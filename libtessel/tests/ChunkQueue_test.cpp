/*
 * Checks a byte queue that holds chunks of several kinds, among them strings, vectors, borrowed
 * memory, file ranges and reusable pieces, and that drains through a writer interface. Most tests
 * queue some chunks, send them to a CollectingWriter whose cap forces partial writes, and compare
 * the collected bytes, the remaining size and the state of the descriptors. Compressed output is
 * unpacked with the gzip program, so the result is judged by a second implementation. Two tests
 * share a queue between threads, and the last one follows pieces through a free list that outlives
 * the single test.
 */
#include "libtessel/Socket/ChunkQueue.h"

#include "libtessel/Socket/WriterInterface.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// Collects what the queue writes, accepting at most `cap` bytes per call.
// File ranges are read with pread at the offset the queue names.
class CollectingWriter : public WriterInterface {
public:
    // Without an argument a call takes whatever it is offered; a small cap makes the queue go on
    // from the middle of a chunk.
    explicit CollectingWriter(size_t cap = SIZE_MAX)
        : cap(cap)
    {
    }
    ssize_t write(const void* data, size_t length) override
    {
        size_t n = std::min(length, cap);
        out.append(static_cast<const char*>(data), n);
        return static_cast<ssize_t>(n);
    }
    // Takes the entries in order until the cap is used up. With a cap of 4, "abc" and "def" give
    // "abcd" and a return value of 4, so the end may fall inside an entry.
    ssize_t writev(const struct iovec* iov, int count) override
    {
        iovCounts.push_back(count);
        size_t room = cap, total = 0;
        for (int i = 0; i < count && room > 0; ++i) {
            size_t n = std::min(iov[i].iov_len, room);
            out.append(static_cast<const char*>(iov[i].iov_base), n);
            room -= n;
            total += n;
        }
        return static_cast<ssize_t>(total);
    }
    // Notes the count the queue asked for, before the cap shortens it. pread leaves the file
    // position alone, so only the offset passed in decides what is read; an error or the end of
    // the file is returned as it is.
    ssize_t sendfile(int fd, off_t offset, size_t count) override
    {
        fileCalls.push_back({offset, count});
        std::string buf(std::min(count, cap), '\0');
        ssize_t r = pread(fd, buf.data(), buf.size(), offset);
        if (r > 0)
            out.append(buf.data(), static_cast<size_t>(r));
        return r;
    }

    // Public so that a test can lift the limit between two sends.
    size_t cap;
    std::string out;
    std::vector<int> iovCounts;
    std::vector<std::pair<off_t, size_t>> fileCalls;
};

// The stream is a temporary that is closed at the end of its statement, so the content is in the
// file before it is opened for reading. The caller owns the descriptor until it hands it to a
// queue.
int fileWith(const qvtest::TempDir& dir, const std::string& name, const std::string& content)
{
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Asks about the number, not the file: if a later open reuses the number, it counts as open again.
// The question has to come before anything else is opened.
bool fdOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Drains the whole queue, however many chunks it holds, and returns the bytes. The loop ends
// because the writer has no cap.
std::vector<unsigned char> onlyChunk(ChunkQueue& q)
{
    CollectingWriter w;
    while (!q.empty())
        q.send(w);
    return std::vector<unsigned char>(w.out.begin(), w.out.end());
}

// Writes to a fixed name in dir, so a second call with the same directory replaces the first file.
// A non-zero exit status of gzip, as for a wrong checksum, is reported as a failure here, while
// the output read so far is still returned.
std::string gunzipWithGzipTool(const qvtest::TempDir& dir, const std::vector<unsigned char>& gz)
{
    std::string path = dir.file("data.gz");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()), gz.size());
    std::string cmd = "gzip -dc '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gzip rejected the member";
    return out;
}

} // namespace

TEST(ChunkQueue, SendOnEmptyQueueIsEagain)
{
    ChunkQueue q;
    CollectingWriter w;
    // Cleared first, so that the EAGAIN found afterwards must have been set by send.
    errno = 0;
    EXPECT_EQ(q.send(w), -1);
    EXPECT_EQ(errno, EAGAIN);
    // An empty string is a chunk without bytes. send drops it, finds nothing else to write and
    // answers as for an empty queue.
    q.add(std::string());
    errno = 0;
    EXPECT_EQ(q.send(w), -1) << "a queue of empty chunks has nothing to send";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueue, FortySmallStringsGoOutInTwoGatheredWrites)
{
    ChunkQueue q;
    std::string expect;
    for (int i = 0; i < 40; ++i) {
        std::string s = "s" + std::to_string(i) + ";";
        expect += s;
        EXPECT_EQ(q.add(s), s.size());
    }
    EXPECT_EQ(q.size(), expect.size());
    CollectingWriter w;
    EXPECT_GT(q.send(w), 0);
    EXPECT_GT(q.send(w), 0);
    EXPECT_TRUE(q.empty());
    // One call gathers at most 32 chunks, so 40 go out as 32 and 8.
    EXPECT_EQ(w.iovCounts, (std::vector<int>{32, 8}));
    EXPECT_EQ(w.out, expect);
}

// The 5000 bytes leave in steps of 2048, 2048 and 904, with offsets 0, 2048 and 4096.
TEST(ChunkQueue, FileRangeGoesAloneInStepsOf2048)
{
    qvtest::TempDir dir;
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += static_cast<char>('a' + i % 26);
    int fd = fileWith(dir, "f", body);
    ASSERT_GE(fd, 0);

    ChunkQueue q;
    q.add(std::string("head|"));
    EXPECT_EQ(q.add(fd, body.size()), body.size());
    q.add(std::string("|tail"));

    CollectingWriter w;
    // Stops after the 5 bytes of "head|" although the writer would take more: the next chunk is a
    // file range and needs a call of its own.
    EXPECT_EQ(q.send(w), 5);
    EXPECT_EQ(w.out, "head|");
    EXPECT_TRUE(w.fileCalls.empty()) << "memory and file are never written in one call";
    while (!q.empty())
        ASSERT_GT(q.send(w), 0);
    ASSERT_EQ(w.fileCalls.size(), 3u);
    EXPECT_EQ(w.fileCalls[0], (std::pair<off_t, size_t>{0, 2048}));
    EXPECT_EQ(w.fileCalls[1], (std::pair<off_t, size_t>{2048, 2048}));
    EXPECT_EQ(w.fileCalls[2], (std::pair<off_t, size_t>{4096, 904}));
    EXPECT_EQ(w.out, "head|" + body + "|tail");
    EXPECT_FALSE(fdOpen(fd)) << "a sent file range closes its descriptor";
}

TEST(ChunkQueue, PartialWriteKeepsTheRestOfTheChunk)
{
    ChunkQueue q;
    q.add(std::string("0123456789"));
    // Takes 3 of 10 bytes. The other 7 must stay queued and go out from "3" on, without a repeat
    // or a gap.
    CollectingWriter w(3);
    EXPECT_EQ(q.send(w), 3);
    EXPECT_EQ(q.size(), 7u);
    w.cap = SIZE_MAX;
    EXPECT_EQ(q.send(w), 7);
    EXPECT_EQ(w.out, "0123456789");
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueue, PartialWriteAcrossChunkBoundaries)
{
    ChunkQueue q;
    q.add(std::string("abc"));
    // The pointer form hands the vector over to the queue.
    q.add(new std::vector<unsigned char>{'d', 'e', 'f'});
    static const char borrowed[] = "ghi";
    // Only the address is kept, so the memory has to outlive the queue; here it is static.
    q.add(borrowed, 3);
    CollectingWriter w(4);
    // Nine bytes leave as "abcd", "efgh" and "i", so two of the cuts fall inside a chunk of a
    // different kind.
    EXPECT_EQ(q.send(w), 4);
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(q.send(w), 4);
    EXPECT_EQ(q.send(w), 1);
    EXPECT_EQ(w.out, "abcdefghi");
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueue, TrailingEmptyChunksDoNotKeepTheQueueBusy)
{
    qvtest::TempDir dir;
    int emptyFile = fileWith(dir, "empty", "");
    ChunkQueue q;
    q.add(std::string("data"));
    q.add(std::string());
    q.add(emptyFile, 0);
    q.add(std::string());
    CollectingWriter w;
    // The single write of 4 bytes must also clear away the three empty chunks behind it. If they
    // stayed, empty() would be false with no bytes left to send. The empty file range closes its
    // descriptor on the way out.
    EXPECT_EQ(q.send(w), 4);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(fdOpen(emptyFile));
}

TEST(ChunkQueue, WriterErrorKeepsTheChunks)
{
    struct Failing : WriterInterface {
        ssize_t write(const void*, size_t) override { return -1; }
        ssize_t writev(const struct iovec*, int) override { return -1; }
        ssize_t sendfile(int, off_t, size_t) override { return -1; }
    } failing;
    struct Stalled : WriterInterface {
        ssize_t write(const void*, size_t) override { return 0; }
        ssize_t writev(const struct iovec*, int) override { return 0; }
        ssize_t sendfile(int, off_t, size_t) override { return 0; }
    } stalled;
    // Both results of the writer, -1 and 0, are passed on by send, and neither may cost a byte:
    // "keep" is still 4 bytes long afterwards.
    ChunkQueue q;
    q.add(std::string("keep"));
    EXPECT_EQ(q.send(failing), -1);
    EXPECT_EQ(q.send(stalled), 0);
    EXPECT_EQ(q.size(), 4u);
}

TEST(ChunkQueue, BorrowedBufferIsNotCopied)
{
    char buf[] = "before";
    ChunkQueue q;
    q.add(buf, 6);
    // The change made after add shows up in the output, so the queue reads the caller's buffer at
    // the time of sending. The buffer has to stay valid and unchanged until then.
    buf[0] = 'B';
    CollectingWriter w;
    q.send(w);
    EXPECT_EQ(w.out, "Before");
}

TEST(ChunkQueue, OwnedTransientChunksKeepTheirUnsentBytesWhenTheLenderChangesThem)
{
    // Partly sent, untouched, and behind other kinds: each keeps exactly the
    // bytes it had left when it was taken over.
    char first[] = "transient";
    char second[] = "second";
    static const char borrowed[] = "[borrowed]";
    ChunkQueue q;
    q.add(std::string("head:"));
    q.addTransient(first, 9);
    q.add(borrowed, 10);
    q.addTransient(second, 6);
    CollectingWriter w(8);
    EXPECT_EQ(q.send(w), 8); // "head:" and "tra"
    // From here on the lenders may reuse their buffers: "nsient" and "second" must have been
    // copied. Without this call the '#' bytes written next would be sent.
    q.ownTransient();
    std::fill(std::begin(first), std::end(first), '#');
    std::fill(std::begin(second), std::end(second), '#');
    // "transient" has 6 of its 9 bytes left; the plain borrowed chunk still counts its full 10.
    EXPECT_EQ(q.size(), 6u + 10u + 6u);
    w.cap = SIZE_MAX;
    while (!q.empty())
        q.send(w);
    EXPECT_EQ(w.out, "head:transient[borrowed]second");
}

TEST(ChunkQueue, TransientChunksGoOutUncopiedAndCompressLikeOthers)
{
    char lent[] = "lent";
    ChunkQueue q;
    q.addTransient(lent, 4);
    // Until ownTransient is called, a transient chunk reads the lender's memory just like a
    // borrowed one.
    lent[0] = 'L';
    EXPECT_EQ(onlyChunk(q), (std::vector<unsigned char>{'L', 'e', 'n', 't'}));

    qvtest::TempDir dir;
    const std::string text(5000, 'z');
    q.add(std::string("abc"));
    // text lives until the end of the test, so the lent bytes are still there when compress reads
    // them.
    q.addTransient(text.data(), text.size());
    ASSERT_TRUE(q.compress());
    EXPECT_EQ(gunzipWithGzipTool(dir, onlyChunk(q)), "abc" + text);
}

TEST(ChunkQueue, PrependPutsTextInFront)
{
    ChunkQueue q;
    q.add(std::string("body"));
    q.prepend(std::string("head:"));
    // The chunk prepended last goes first, so ">" ends up before "head:". The pointer form hands
    // the string to the queue.
    q.prepend(new std::string(">"));
    CollectingWriter w;
    q.send(w);
    EXPECT_EQ(w.out, ">head:body");
}

TEST(ChunkQueue, AddQueueMovesEverythingAndClosesFilesOnce)
{
    qvtest::TempDir dir;
    int fd = fileWith(dir, "f", "file");
    auto src = std::make_unique<ChunkQueue>();
    src->add(std::string("ab"));
    src->add(fd, 4);
    ChunkQueue dst;
    dst.add(std::string(">"));
    // Returns the bytes moved, 2 of text and 4 of the file range. The chunks change owner, so the
    // source is left with no chunks and size 0.
    EXPECT_EQ(dst.add(*src), 6u);
    EXPECT_TRUE(src->empty());
    EXPECT_EQ(src->size(), 0u);
    // Destroying the source while the file range waits in dst shows that the descriptor is closed
    // by its new owner alone. Closing it here would make the later send fail.
    src.reset();
    EXPECT_TRUE(fdOpen(fd)) << "the emptied source must not close the moved descriptor";
    EXPECT_EQ(dst.size(), 7u);
    CollectingWriter w;
    while (!dst.empty())
        dst.send(w);
    EXPECT_EQ(w.out, ">abfile");
    EXPECT_FALSE(fdOpen(fd));
}

TEST(ChunkQueue, PrependAfterSentChunksStillGoesFirst)
{
    ChunkQueue q;
    q.add(std::string("abc"));
    q.add(std::string("def"));
    q.add(std::string("ghi"));
    CollectingWriter first(4); // all of "abc" and one byte of "def"
    q.send(first);
    EXPECT_EQ(first.out, "abcd");
    q.prepend(std::string("<"));
    q.prepend(std::string("<"));
    // "ef" and "ghi" are 5 unsent bytes, plus the two prepended ones. The new text must go before
    // the rest of the half-sent "def" and not before bytes that are already gone.
    EXPECT_EQ(q.size(), 7u);
    CollectingWriter rest;
    while (!q.empty())
        q.send(rest);
    EXPECT_EQ(rest.out, "<<efghi");
}

// A connection's output is refilled while it drains, often without ever
// running empty; the order must hold through any amount of that.
TEST(ChunkQueue, QueueToppedUpWhileItDrainsKeepsTheOrder)
{
    ChunkQueue q;
    std::string expected;
    CollectingWriter w(5);
    for (int i = 0; i < 2000; ++i) {
        std::string piece = std::to_string(i) + ";";
        expected += piece;
        // A third of the pieces arrives in a queue of its own, the others directly, so both ways
        // of adding take turns. batch is destroyed at the end of this block, which means q must
        // own the piece by then.
        if (i % 3 == 0) {
            ChunkQueue batch;
            batch.add(piece);
            q.add(batch);
        } else {
            q.add(piece);
        }
        q.send(w);
    }
    while (!q.empty())
        q.send(w);
    EXPECT_EQ(w.out, expected);
}

TEST(ChunkQueue, QueueEmptiedByAddCanBeFilledAndMovedAgain)
{
    ChunkQueue target, source;
    source.add(std::string("a"));
    source.add(std::string("b"));
    EXPECT_EQ(target.add(source), 2u); // into an empty queue
    EXPECT_TRUE(source.empty());
    source.add(std::string("c"));
    EXPECT_EQ(target.add(source), 1u); // behind what is there
    source.add(std::string("d"));
    // One byte, not two or more: the source starts from zero after its chunks were taken, and "d"
    // is not mixed with what was moved before.
    EXPECT_EQ(source.size(), 1u);
    CollectingWriter w;
    while (!target.empty())
        target.send(w);
    EXPECT_EQ(w.out, "abc");
    EXPECT_EQ(target.add(source), 1u); // into a drained queue
    while (!target.empty())
        target.send(w);
    // The writer is the same as before, so its output goes on from "abc".
    EXPECT_EQ(w.out, "abcd");
}

TEST(ChunkQueue, MoveConstructionAndAssignment)
{
    qvtest::TempDir dir;
    int heldFd = fileWith(dir, "held", "x");
    ChunkQueue a;
    a.add(std::string("one"));
    ChunkQueue b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 3u);

    ChunkQueue c;
    c.add(heldFd, 1);
    c = std::move(b);
    // Checked right after the assignment: the old file range of c was never sent, so its
    // descriptor has to be closed by the assignment itself.
    EXPECT_FALSE(fdOpen(heldFd)) << "assignment releases what the target held";
    EXPECT_EQ(c.size(), 3u);
    ChunkQueue& self = c;
    // Moving a queue onto itself must keep its content. Releasing the target's chunks first would
    // lose the 3 bytes.
    c = std::move(self);
    EXPECT_EQ(c.size(), 3u);
}

TEST(ChunkQueue, ClearReleasesOwnedChunksAndDescriptors)
{
    qvtest::TempDir dir;
    int fd = fileWith(dir, "f", "abc");
    ChunkQueue q;
    q.add(new std::string("s"));
    q.add(fd, 3);
    // Nothing has been sent yet, so clear is what has to close the descriptor of the file range.
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(fdOpen(fd));
}

TEST(ChunkQueue, CompressRefusesFileRangesAndKeepsTheContent)
{
    qvtest::TempDir dir;
    int fd = fileWith(dir, "f", "abc");
    ChunkQueue q;
    EXPECT_TRUE(q.isCompressable());
    q.add(std::string("x"));
    q.add(fd, 3);
    EXPECT_FALSE(q.isCompressable());
    // A refusal changes nothing: the 1 byte of text and the 3 bytes of the file are still queued
    // and go out uncompressed, in order. An empty queue, in contrast, counts as compressible.
    EXPECT_FALSE(q.compress());
    EXPECT_EQ(q.size(), 4u);
    CollectingWriter w;
    while (!q.empty())
        q.send(w);
    EXPECT_EQ(w.out, "xabc");
}

TEST(ChunkQueue, CompressedAbcIsAGzipMemberThatGzipReads)
{
    qvtest::TempDir dir;
    ChunkQueue q;
    q.add(std::string("abc"));
    ASSERT_TRUE(q.compress());
    auto gz = onlyChunk(q);
    // Asserted because the next check copies ten bytes from the front of gz.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(std::vector<unsigned char>(gz.begin(), gz.begin() + 10),
              (std::vector<unsigned char>{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03}));
    EXPECT_EQ(gunzipWithGzipTool(dir, gz), "abc");
}

TEST(ChunkQueue, CompressOfAnEmptyQueueIsTheEmptyMember)
{
    ChunkQueue q;
    // Succeeds although there is no input, and the queue then holds 20 bytes to send. They are
    // compared one by one, so the output may not differ from run to run.
    ASSERT_TRUE(q.compress());
    auto gz = onlyChunk(q);
    EXPECT_EQ(gz, (std::vector<unsigned char>{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0x03, 0x00, 0, 0, 0, 0, 0,
                                              0, 0, 0}));
}

TEST(ChunkQueue, CompressTakesOnlyTheUnsentBytesOfEveryKind)
{
    qvtest::TempDir dir;
    std::string big;
    for (int i = 0; i < 100000; ++i)
        big += std::to_string(i % 977) + ",";
    static const char borrowed[] = "<borrowed>";
    ChunkQueue q;
    q.add(std::string("SKIPthis-"));
    q.add(new std::vector<unsigned char>{'v', 'e', 'c', '-'});
    q.add(borrowed, 10);
    q.add(new std::string(big));
    // With a cap of 4, "SKIP" leaves before the compression and "this-" is what remains of that
    // chunk. Packing the full chunk would send those four bytes a second time.
    CollectingWriter w(4);
    q.send(w); // "SKIP" already sent
    ASSERT_TRUE(q.compress());
    // size() now counts the packed bytes. The numbers repeat after 977 steps, so they shrink to
    // well under half.
    EXPECT_LT(q.size(), big.size() / 2);
    EXPECT_EQ(gunzipWithGzipTool(dir, onlyChunk(q)), "this-vec-<borrowed>" + big);
}

TEST(ChunkQueue, ProducersOnWorkersAndAConsumerShareOneQueue)
{
    ChunkQueue q;
    std::atomic<int> producersDone{0};
    constexpr int kProducers = 4, kChunks = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < kChunks; ++i) {
                if (i % 2) {
                    q.add(std::string("0123456789"));
                } else {
                    // A fresh queue in each such round: its chunk is moved into the shared queue,
                    // then the local one is destroyed while the other threads go on.
                    ChunkQueue local;
                    local.add(new std::string("abcdefghij"));
                    q.add(local);
                }
            }
            ++producersDone;
        });
    // A cap of 64 is no multiple of the 10-byte chunks, so a send may end inside a chunk while
    // other threads add more.
    CollectingWriter w(64);
    // The counter is read before empty(). Once it has reached 4 nothing more can be added, so an
    // empty queue seen after that is final; the other way round a late chunk could be missed.
    while (producersDone < kProducers || !q.empty())
        q.send(w);
    for (auto& t : producers)
        t.join();
    // 4 threads with 2000 chunks of 10 bytes make 80000. The order between the threads isn't
    // fixed, so just the total is checked.
    EXPECT_EQ(w.out.size(), static_cast<size_t>(kProducers * kChunks * 10));
}

// empty() answers without the lock, from a flag every change keeps: each
// kind of change must leave it telling the truth, the source queue of a move
// included.
TEST(ChunkQueue, EmptinessFollowsEveryKindOfChange)
{
    struct Row {
        const char* what;
        std::function<void(ChunkQueue& q, ChunkQueue& other)> change;
        // Emptiness is about chunks, not bytes: the row with the empty string expects false
        // although there is nothing to write until a send drops it.
        bool qEmpty;
        bool otherEmpty;
    };
    const std::vector<Row> rows = {
        {"a string added", [](ChunkQueue& q, ChunkQueue&) { q.add(std::string("abc")); }, false, true},
        {"an empty string added still waits to be dropped",
         [](ChunkQueue& q, ChunkQueue&) { q.add(std::string()); }, false, true},
        {"sent whole", [](ChunkQueue& q, ChunkQueue&) {
             q.add(std::string("abc"));
             CollectingWriter w;
             q.send(w);
         }, true, true},
        {"sent in part", [](ChunkQueue& q, ChunkQueue&) {
             q.add(std::string("abcdef"));
             // Takes 2 of 6 bytes; the chunk stays in the queue with the other 4.
             CollectingWriter w(2);
             q.send(w);
         }, false, true},
        {"prepended to nothing", [](ChunkQueue& q, ChunkQueue&) { q.prepend("head"); }, false, true},
        {"cleared", [](ChunkQueue& q, ChunkQueue&) {
             q.add(std::string("abc"));
             q.clear();
         }, true, true},
        {"another queue moved into an empty one", [](ChunkQueue& q, ChunkQueue& other) {
             other.add(std::string("abc"));
             q.add(other);
         }, false, true},
        {"another queue moved behind queued chunks", [](ChunkQueue& q, ChunkQueue& other) {
             q.add(std::string("abc"));
             other.add(std::string("def"));
             q.add(other);
         }, false, true},
        {"an empty queue moved in", [](ChunkQueue& q, ChunkQueue& other) { q.add(other); }, true, true},
        {"move-assigned from a full one", [](ChunkQueue& q, ChunkQueue& other) {
             other.add(std::string("abc"));
             q = std::move(other);
         }, false, true},
        {"move-assigned from an empty one over chunks", [](ChunkQueue& q, ChunkQueue& other) {
             q.add(std::string("abc"));
             // The source has nothing to give, but the target must still drop its "abc" and read
             // as empty.
             q = std::move(other);
         }, true, true},
        {"compressed", [](ChunkQueue& q, ChunkQueue&) {
             q.add(std::string("abcabcabc"));
             q.compress();
         }, false, true},
        {"transient chunks owned", [](ChunkQueue& q, ChunkQueue&) {
             static const char text[] = "lent";
             q.addTransient(text, 4);
             q.ownTransient();
         }, false, true},
    };
    for (const Row& row : rows) {
        // New queues for each row, so no state is carried over from the change before.
        ChunkQueue q, other;
        row.change(q, other);
        EXPECT_EQ(q.empty(), row.qEmpty) << row.what;
        EXPECT_EQ(other.empty(), row.otherEmpty) << row.what;
        // Done after every row: the source of the move must read empty, and the new queue must
        // give the answer the row expects.
        ChunkQueue moved(std::move(q));
        EXPECT_TRUE(q.empty()) << row.what << " (source of a move)";
        EXPECT_EQ(moved.empty(), row.qEmpty) << row.what << " (moved)";
    }
}

// A worker's answer queued on one thread and the loop thread asking whether
// output waits: whatever was queued before the loop thread looks is seen,
// and the queue it drains reads empty again, round after round.
TEST(ChunkQueue, OutputQueuedOnAWorkerIsSeenByTheDrainingThread)
{
    ChunkQueue q;
    constexpr int kRounds = 5000;
    std::atomic<int> queued{0}, drained{0};
    std::thread worker([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // The three ways in take turns: i % 3 gives 0 for a plain add, 1 for a moved queue and
            // 2 for prepend.
            switch (i % 3) {
            case 0:
                q.add(std::string("answer"));
                break;
            case 1: {
                ChunkQueue local;
                local.add(new std::string("answer"));
                q.add(local);
                break;
            }
            default:
                q.prepend("answer");
                break;
            }
            // The release store comes after the add and pairs with the acquire load in the other
            // thread. Whoever reads i there also sees the change made to the queue before it.
            queued.store(i, std::memory_order_release);
            // Waits until the round is drained, so at most one "answer" is queued at a time and an
            // empty answer from the queue in that round is a real miss.
            while (drained.load(std::memory_order_acquire) < i)
                std::this_thread::yield();
        }
    });
    int missed = 0, leftOver = 0;
    CollectingWriter w;
    for (int i = 1; i <= kRounds; ++i) {
        while (queued.load(std::memory_order_acquire) < i)
            std::this_thread::yield();
        // Misses are counted and checked after the join. Leaving the test early with the worker
        // still joinable would terminate the program.
        if (q.empty())
            ++missed;
        // Ends on the -1 that send gives once the queue has nothing left.
        while (q.send(w) > 0) {
        }
        if (!q.empty())
            ++leftOver;
        drained.store(i, std::memory_order_release);
    }
    worker.join();
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(leftOver, 0);
    // 5000 rounds of the 6 bytes in "answer" make 30000.
    EXPECT_EQ(w.out.size(), static_cast<size_t>(kRounds) * 6);
}

namespace {

// Copies without checking the room, so bytes must fit into one piece; the longest text used here
// has 300. length has to be set as well, because it tells the queue how much of the piece to send.
OutputPiece::Ptr pieceWith(const std::string& bytes)
{
    OutputPiece::Ptr piece = OutputPiece::take();
    std::copy(bytes.begin(), bytes.end(), piece->data());
    piece->length = bytes.size();
    return piece;
}

} // namespace

// A piece stays with the queue while any of its bytes are unsent, and goes
// back for reuse once they are written or dropped; the free list keeps no
// more than its bound.
TEST(ChunkQueue, PiecesComeBackForReuseOnlyOnceWrittenOrDropped)
{
    // Pieces other tests left in the free list are held aside.
    std::vector<OutputPiece::Ptr> aside;
    // Empties the free list, so the counts below start from 0. The pieces stay in aside until the
    // test ends and don't come back in between.
    while (OutputPiece::freeCount() > 0)
        aside.push_back(OutputPiece::take());
    const size_t before = 0;
    ChunkQueue q;
    OutputPiece::Ptr piece = pieceWith("abcdef");
    // Kept to compare addresses after the piece has been handed over; it is never followed.
    const OutputPiece* raw = piece.get();
    EXPECT_EQ(q.add(std::move(piece)), 6u);
    q.add(std::string("|tail"));
    CollectingWriter w(4);
    // 4 of the 6 bytes are written, so the piece is still in use and may not be handed out again.
    EXPECT_EQ(q.send(w), 4);
    EXPECT_EQ(OutputPiece::freeCount(), before) << "two bytes of it are still to go";
    w.cap = SIZE_MAX;
    while (!q.empty())
        q.send(w);
    EXPECT_EQ(w.out, "abcdef|tail");
    EXPECT_EQ(OutputPiece::freeCount(), before + 1);
    OutputPiece::Ptr again = OutputPiece::take();
    EXPECT_EQ(again.get(), raw) << "the written piece is the next one handed out";
    // A reused piece starts with length 0, not with the 6 of its last use.
    EXPECT_EQ(again->length, 0u);
    // Puts the piece back, so the list holds one again. The next pieceWith takes it and clear has
    // to return it, which is why the count there is 1 once more.
    again.reset();

    // Dropped unsent, and compressed like the other kinds.
    ChunkQueue dropped;
    dropped.add(pieceWith("never sent"));
    dropped.clear();
    EXPECT_EQ(OutputPiece::freeCount(), before + 1);
    qvtest::TempDir dir;
    ChunkQueue packed;
    packed.add(std::string("plain "));
    packed.add(pieceWith(std::string(300, 'p')));
    ASSERT_TRUE(packed.compress());
    EXPECT_EQ(gunzipWithGzipTool(dir, onlyChunk(packed)), "plain " + std::string(300, 'p'));

    std::vector<OutputPiece::Ptr> many;
    // Takes 5 pieces more than the list may keep. When they are released together, the list fills
    // up to its bound and the surplus must not be added.
    for (size_t i = 0; i < OutputPiece::freeListMax + 5; ++i)
        many.push_back(OutputPiece::take());
    many.clear();
    EXPECT_EQ(OutputPiece::freeCount(), OutputPiece::freeListMax);
}
