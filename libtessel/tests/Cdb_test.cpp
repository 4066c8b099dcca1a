/*
 * Tests the CDB reader and its cache on real files in a temporary directory. Archives come from
 * the external cdb tool; damaged ones are made by patching or overwriting their bytes. The tests
 * cover lookups, corrupt offsets, files changed in place or replaced by rename, the override
 * directory beside an archive, and sharing between threads. Several depend on the difference
 * between writing into an existing inode and renaming a new file over the path, because an open
 * descriptor follows the first and not the second.
 */
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

using testsupport::CaptureChannel;

// Archives are written by tinycdb's own tool, so that the reader is checked
// against an independent writer of the format.
void makeCdb(const std::string& path, const Records& records)
{
    // Each record is written as +keylen,datalen:key->data, and an empty line ends the input. Since
    // the lengths are given, keys and data may hold NUL bytes, line feeds or "->" themselves;
    // {"k", "v"} becomes "+1,1:k->v".
    std::string input;
    for (const auto& [k, v] : records)
        input += "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v + "\n";
    input += "\n";

    // The tool builds the .tmp file and renames it to path, so calling this for an existing
    // archive gives the path a new inode. A failed ASSERT leaves this helper, not the calling
    // test.
    auto r = testsupport::run({"cdb", "-c", "-t", path + ".tmp", path}, input);
    ASSERT_EQ(r.status, 0) << "cdb -c failed for " << path << "\n" << r.out;
}

using testsupport::readFile;

// Replaces the content but keeps the inode, as an editor writing in place would.
void overwriteInPlace(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void setMtime(const std::string& path, time_t t)
{
    // The first element is the access time, the second the modification time; the microseconds are
    // zero.
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// A miss is recognised by the null pointer, not by the length, so a record with empty data yields
// "" here. Exceptions from find() pass through to the test.
std::string found(Cdb& cdb, const std::string& key)
{
    auto [len, data] = cdb.find(key);
    if (!data)
        return "<miss>";
    return std::string(data, len);
}

std::string streamText(std::ifstream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the low byte first, the order CDB files use: 0x10000000 is stored as 00 00 00 10. The
// caller must make sure that off + 4 lies within the string.
void put32(std::string& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<char>(v >> (8 * i));
}

class CdbTest : public ::testing::Test {
protected:
    // The cache outlives a single test. Clearing it here, before the members are destroyed, keeps
    // archives of one test from reaching the next and drops them while their directory still
    // exists.
    void TearDown() override { CdbCache::clearCache(); }
    testsupport::TempDir tmp{"qvcdbtest"};
    // Must stay declared after tmp, since members are initialised in order and this one reads tmp.
    std::string dir = tmp.path();
};

} // namespace

TEST_F(CdbTest, FindsEveryKeyOfALargeArchive)
{
    // Enough keys that hash tables fill and searches wrap and probe.
    Records records;
    // With the five records below there are 3005, spread over 256 hash tables: about twelve in
    // each.
    for (int i = 0; i < 3000; ++i)
        records.emplace_back("res/file" + std::to_string(i) + ".js", "content of " + std::to_string(i));
    records.emplace_back("", "empty key");
    records.emplace_back("empty-data", "");
    // The explicit lengths matter: built from the bare literals, the strings would end at the NUL,
    // as "bin" and "a".
    records.emplace_back(std::string("bin\0key", 7), std::string("a\0b\xff", 4));
    records.emplace_back("dup", "first");
    records.emplace_back("dup", "second");
    std::string path = dir + "/qv.res";
    makeCdb(path, records);

    Cdb cdb(path);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(found(cdb, "res/file" + std::to_string(i) + ".js"), "content of " + std::to_string(i)) << i;
    EXPECT_EQ(found(cdb, ""), "empty key");
    EXPECT_EQ(found(cdb, std::string("bin\0key", 7)), std::string("a\0b\xff", 4));
    // The stored key is longer and merely begins with these bytes, so a comparison that stopped at
    // a NUL would wrongly match.
    EXPECT_EQ(found(cdb, "bin"), "<miss>");
    // Both records stay in the archive; find() returns the one written first.
    EXPECT_EQ(found(cdb, "dup"), "first");
    for (const char* miss : {"res/file3000.js", "res/file1", "res/file1.j", "RES/file1.js", "x"})
        EXPECT_EQ(found(cdb, miss), "<miss>") << miss;

    // Empty data is a hit with length 0, told apart from a miss by the pointer.
    auto [len, data] = cdb.find("empty-data");
    EXPECT_EQ(len, 0u);
    EXPECT_NE(data, nullptr);

    // The data is returned in place, not copied.
    auto [len1, data1] = cdb.find("dup");
    auto [len2, data2] = cdb.find("dup");
    EXPECT_EQ(data1, data2);
    EXPECT_EQ(len1, len2);
}

TEST_F(CdbTest, OpeningFailures)
{
    std::string small = dir + "/small.cdb";
    // One byte less than the header, which is 256 entries of eight bytes each: a table position
    // and a slot count.
    overwriteInPlace(small, std::string(2047, '\0'));
    std::string missing = dir + "/missing.cdb";
    struct Row {
        std::string path;
        std::string error;
    } rows[] = {
        {small, "CDB file " + small + " too small (2047 bytes, minimum 2048)"},
        {missing, "Can't open " + missing + ": No such file or directory"},
    };
    for (const auto& r : rows) {
        try {
            Cdb cdb(r.path);
            ADD_FAILURE() << r.path << " opened";
        } catch (const std::runtime_error& e) {
            // rfind() with position 0 matches at the start only, so this is a prefix test and the
            // message may go on after the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(r.error, 0), 0u) << e.what();
        }
    }

    // A header of empty tables is a valid, empty archive.
    std::string empty = dir + "/empty.cdb";
    // Each header entry then has a slot count of zero, so a search has to end before it takes the
    // hash modulo that count.
    overwriteInPlace(empty, std::string(2048, '\0'));
    Cdb cdb(empty);
    for (const char* key : {"", "a", "res/_ApiDocumentation.json"})
        EXPECT_EQ(found(cdb, key), "<miss>") << key;
}

TEST_F(CdbTest, DamagedArchivesThrowInsteadOfReadingOutside)
{
    std::string path = dir + "/good.cdb";
    makeCdb(path, {{"key", "value"}});
    const std::string good = readFile(path);
    const uint32_t h = Cdb::hash("key", 3);
    // The low eight bits of the hash choose the header entry and the remaining bits the first slot
    // to probe; a hash of 0x203 would use entry 3, at offset 24. With a single record in the
    // archive there is no collision, so the record sits in that first slot, which the ASSERT below
    // confirms.
    const size_t headerEntry = (h & 255) * 8;
    const uint32_t tablePos = Cdb::uint32_unpack(good.data() + headerEntry);
    const uint32_t slots = Cdb::uint32_unpack(good.data() + headerEntry + 4);
    const size_t slot = tablePos + ((h >> 8) % slots) * 8;
    ASSERT_EQ(Cdb::uint32_unpack(good.data() + slot), h);

    // Each row replaces one 32-bit field. A record position four bytes before the end leaves too
    // little room for the eight-byte record header. 0xfffffffc plus eight wraps to 4 in 32 bits,
    // so a bounds check done in that width would pass. The first record starts at 2048 with its
    // key length, and its data length follows at 2052.
    struct Row {
        const char* what;
        size_t offset;
        uint32_t value;
    } rows[] = {
        {"table past the end", headerEntry, static_cast<uint32_t>(good.size())},
        {"table longer than the file", headerEntry + 4, 0x10000000},
        {"record past the end", slot + 4, static_cast<uint32_t>(good.size() - 4)},
        {"record position near 4 GiB", slot + 4, 0xfffffffc},
        {"data longer than the file", 2048 + 4, 0xffffff00},
    };
    for (const auto& r : rows) {
        std::string bytes = good;
        put32(bytes, r.offset, r.value);
        std::string p = dir + "/bad.cdb";
        overwriteInPlace(p, bytes);
        // Constructed outside the try block on purpose: opening must succeed, as the damage is to
        // be reported by find().
        Cdb cdb(p);
        try {
            cdb.find("key");
            ADD_FAILURE() << r.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CDB error while searching for key key") << r.what;
        }
    }
}

TEST_F(CdbTest, InPlaceChangeIsNoticedAndReopened)
{
    std::string path = dir + "/qv.res";
    std::string next = dir + "/next.res";
    makeCdb(path, {{"index.html", "old"}});
    makeCdb(next, {{"index.html", "new and longer"}, {"added", "x"}});
    // Fixed times far apart make the change visible even when both versions are written within the
    // same clock tick.
    setMtime(path, 1000000000);

    CaptureChannel cap(Log::DEBUG);
    Cdb cdb(path);
    EXPECT_EQ(cdb.mtime(), 1000000000);
    auto [oldLen, oldData] = cdb.find("index.html");
    ASSERT_EQ(std::string(oldData, oldLen), "old");

    overwriteInPlace(path, readFile(next));
    setMtime(path, 1100000000);
    // This find() notices the new time, maps the file again and answers from the new content.
    EXPECT_EQ(found(cdb, "index.html"), "new and longer");
    EXPECT_EQ(found(cdb, "added"), "x");
    EXPECT_EQ(cdb.mtime(), 1100000000);
    // One message for two lookups: the second find() saw the time already recorded and did not
    // re-open.
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0].first, Log::WARNING);
    EXPECT_EQ(cap.got[0].second, "CDB file '" + path + "' has changed - re-opening...");

    // Another reader may still hold a pointer into the first mapping.
    volatile char c = oldData[0];
    (void)c;

    // A file moved over the path is another file: the open one is still used.
    makeCdb(next, {{"index.html", "moved"}});
    // The open descriptor still refers to the old inode, whose modification time the rename does
    // not touch, so find() sees no change.
    fs::rename(next, path);
    EXPECT_EQ(found(cdb, "index.html"), "new and longer");
}

// The way archives are replaced: a new file renamed over the old one. After
// the re-open the new entries are found, and what a reader got before still
// reads as it was, also when the new archive is much smaller.
TEST_F(CdbTest, ReplacementByRenameKeepsEarlierPointersIntact)
{
    std::string path = dir + "/qv.res";
    std::string next = dir + "/next.res";
    // Large enough to span many pages, so the final comparison reads well beyond the first page of
    // the old mapping.
    const std::string big(256 * 1024, 'b');
    makeCdb(path, {{"index.html", big}});
    Cdb cdb(path);
    auto [len, data] = cdb.find("index.html");
    ASSERT_EQ(len, big.size());

    makeCdb(next, {{"index.html", "small"}});
    fs::rename(next, path);
    // Needed because find() does not notice a rename; open() goes by the path and so reaches the
    // new file.
    cdb.open();
    EXPECT_EQ(found(cdb, "index.html"), "small");
    EXPECT_EQ(std::string(data, len), big);
}

TEST_F(CdbTest, FailedReopenLeavesTheArchiveClosedUntilTheCacheIsCleared)
{
    std::string path = dir + "/qv.res";
    makeCdb(path, {{"k", "v"}});
    Cdb* cdb = CdbCache::get(path);
    ASSERT_EQ(found(*cdb, "k"), "v");
    const std::string good = readFile(path);

    overwriteInPlace(path, "short");
    // The first lookup notices the change and fails while re-opening, since five bytes are less
    // than a header. The second one finds no open descriptor, hence the different error.
    EXPECT_THROW(cdb->find("k"), std::runtime_error);
    try {
        cdb->find("k");
        FAIL() << "closed archive answered";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "fstat(" + path + ") failed: Bad file descriptor");
    }

    overwriteInPlace(path, good);
    // Restoring the content is not enough, as the cached object stays closed. Clearing the cache
    // makes the next get() build a new one; the earlier pointer is not used again.
    CdbCache::clearCache();
    EXPECT_EQ(found(*CdbCache::get(path), "k"), "v");
}

TEST_F(CdbTest, OverrideDirectoryStaysInside)
{
    std::string path = dir + "/qv.res";
    std::string od = path + ".d";
    makeCdb(path, {{"css/app.css", "packed"}});
    fs::create_directories(od + "/css/sub");
    fs::create_directories(dir + "/outside");
    std::ofstream(od + "/css/app.css") << "loose";
    std::ofstream(od + "/css/.hidden") << "hidden";
    std::ofstream(od + "/.hidden") << "hidden";
    std::ofstream(od + "/a..b") << "dots inside a name";
    std::ofstream(od + "/css/sub/x") << "deep";
    std::ofstream(dir + "/outside/secret") << "secret";
    // These files outside the override directory really exist, so keys such as "../x" and
    // "css/../../x" have to be refused as paths; they would not fail merely because nothing is
    // there.
    std::ofstream(dir + "/x") << "secret";
    fs::create_symlink(dir + "/outside/secret", od + "/css/escape.css");
    fs::create_symlink(dir + "/outside", od + "/linkdir");
    // The link's target lies inside the override directory, so it is followed, while the two links
    // above lead out and are refused.
    fs::create_symlink("app.css", od + "/css/alias.css");

    // Has to exist before the archive is opened, because the override directory is announced at
    // that moment.
    CaptureChannel cap(Log::DEBUG);
    Cdb cdb(path);
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0].first, Log::DEBUG);
    EXPECT_EQ(cap.got[0].second, "Enabling override directory: " + od);

    struct Row {
        const char* key;
        const char* want; // null: the stream stays closed
    } rows[] = {
        {"css/app.css", "loose"},
        {"a..b", "dots inside a name"},
        {"css/sub/x", "deep"},
        {"css/alias.css", "loose"},
        {"css/missing.css", nullptr},
        {"css", nullptr},
        {"../x", nullptr},
        {"../outside/secret", nullptr},
        {"css/../../x", nullptr},
        {"css/../app.css", nullptr},
        {"css/sub/..", nullptr},
        {"css/.hidden", nullptr},
        {".hidden", nullptr},
        {"..", nullptr},
        {"/etc/passwd", nullptr},
        {"", nullptr},
        {"css/escape.css", nullptr},
        {"linkdir/secret", nullptr},
    };
    for (const auto& r : rows) {
        std::ifstream in = cdb.getOverride(r.key);
        if (!r.want) {
            EXPECT_FALSE(in.is_open()) << r.key;
            continue;
        }
        ASSERT_TRUE(in.is_open()) << r.key;
        EXPECT_EQ(streamText(in), r.want) << r.key;
    }
}

TEST_F(CdbTest, OverrideDirectoryIsLookedAtOnlyWhenOpened)
{
    std::string path = dir + "/qv.res";
    makeCdb(path, {{"a", "packed"}});
    // Opened while no override directory exists; the object keeps that finding for as long as it
    // is cached.
    Cdb* first = CdbCache::get(path);
    EXPECT_FALSE(first->getOverride("a").is_open());

    fs::create_directories(path + ".d");
    std::ofstream(path + ".d/a") << "loose";
    EXPECT_EQ(CdbCache::get(path), first);
    EXPECT_FALSE(CdbCache::get(path)->getOverride("a").is_open());

    // Only a new object, made after the cache was cleared, sees the directory.
    CdbCache::clearCache();
    std::ifstream in = CdbCache::get(path)->getOverride("a");
    ASSERT_TRUE(in.is_open());
    EXPECT_EQ(streamText(in), "loose");

    // A file of that name is no override directory.
    std::string other = dir + "/other.res";
    makeCdb(other, {{"a", "packed"}});
    std::ofstream(other + ".d") << "not a directory";
    EXPECT_FALSE(CdbCache::get(other)->getOverride("a").is_open());
}

TEST_F(CdbTest, CacheDoesNotKeepFailures)
{
    std::string path = dir + "/late.res";
    EXPECT_THROW(CdbCache::get(path), std::runtime_error);
    // No clearCache() in between: the failed get() left no entry behind, so the same path is tried
    // afresh.
    makeCdb(path, {{"k", "v"}});
    EXPECT_EQ(found(*CdbCache::get(path), "k"), "v");
}

TEST_F(CdbTest, ConcurrentReadersShareOneArchive)
{
    std::string path = dir + "/qv.res";
    Records records;
    for (int i = 0; i < 200; ++i)
        records.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
    makeCdb(path, records);

    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    // Sized in advance, so each thread writes its own element and the vector needs no lock.
    std::vector<Cdb*> seen(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Holding the threads until all are created makes their first get() calls overlap,
            // which is when two objects for one path could arise.
            while (!go)
                std::this_thread::yield();
            Cdb* cdb = CdbCache::get(path);
            seen[t] = cdb;
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < 200; ++i)
                    if (found(*cdb, "k" + std::to_string(i)) != "v" + std::to_string(i))
                        ++wrong;
        });
    go = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
    for (Cdb* p : seen)
        EXPECT_EQ(p, seen[0]);
}

TEST_F(CdbTest, ExplicitReopenReadsTheFileAgainWithoutLeakingDescriptors)
{
    // The iterator opens a descriptor of its own while it counts, but does so in both calls, so
    // the comparison still holds.
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    std::string path = dir + "/qv.res";
    makeCdb(path, {{"k", "v"}});
    Cdb cdb(path);
    auto before = openDescriptors();
    for (int i = 0; i < 10; ++i)
        cdb.open();
    EXPECT_EQ(openDescriptors(), before);

    // After a failed re-open the archive is closed; open() brings it back.
    const std::string good = readFile(path);
    overwriteInPlace(path, "short");
    EXPECT_THROW(cdb.find("k"), std::runtime_error);
    overwriteInPlace(path, good);
    // On an object held directly, open() is enough to recover from the failed re-open; no new Cdb
    // is needed.
    cdb.open();
    EXPECT_EQ(found(cdb, "k"), "v");
}
