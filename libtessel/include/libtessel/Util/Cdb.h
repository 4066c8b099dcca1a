#pragma once
// Read-only resource archives in the cdb constant-database format, mapped
// into memory, with an optional "<archive>.d/" directory of loose files that
// replace single entries.
//
// Threads: every Cdb serialises its own look-ups and re-opening; CdbCache
// serialises look-up, creation and clearing of the cached archives.
//
// Pointers returned by find() point into the mapped file. A re-open keeps the
// old mapping until the object dies, but the mapping shows the file as it is
// now: an archive rewritten in place changes the data under those pointers,
// and one that shrinks makes reading them fault (SIGBUS). Archives are
// therefore replaced by rename, never rewritten: the file behind an open
// mapping then never changes, and its pointers stay valid for the life of the
// Cdb. The in-place check below only limits the damage of a careless writer.
// Cdb objects handed out by CdbCache::get die in clearCache(): call it only
// when no thread still reads from them.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class Cdb {
public:
    // State of one search; zero-initialised means "start from the beginning".
    struct key_t {
        const char* key = nullptr;
        uint32_t len = 0;
        uint32_t loop = 0;
        uint32_t khash = 0;
        uint64_t kpos = 0;
        uint32_t hpos = 0;
        uint32_t hslots = 0;
        uint32_t dpos = 0;
        uint32_t dlen = 0;
    };

    explicit Cdb(const std::string& path);
    ~Cdb();
    Cdb(const Cdb&) = delete;
    Cdb& operator=(const Cdb&) = delete;

    // (data length, data inside the mapping) on a hit, (0, nullptr) on a
    // miss. Re-opens the file first when it was changed in place (see above:
    // pointers from before such a change are not safe to read).
    std::pair<uint32_t, const char*> find(const std::string& key);

    // An open stream on "<archive>.d/<key>" when that file exists inside the
    // override directory; otherwise a stream that is not open.
    std::ifstream getOverride(const std::string& key) const;

    int64_t mtime() const { return _mtime; }

    // (Re)opens and maps the file at the path; pointers into an earlier
    // mapping stay valid as long as that file was replaced by rename.
    void open();
    // 1 hit (dpos/dlen set), 0 no further hit, -1 read outside the file.
    int findNext(key_t& k) const;

    static uint32_t hash(const char* key, uint32_t len);
    static uint32_t hashadd(uint32_t h, unsigned char c);
    static uint32_t uint32_unpack(const char* s);
    static int byte_diff(const char* a, uint32_t len, const char* b);
    // 1 when the len bytes at pos equal key, 0 when not, -1 on a read error.
    int match(const char* key, uint32_t len, uint64_t pos) const;
    // Copies len bytes at pos into buf; -1 when they are not all in the file.
    int dbread(char* buf, uint32_t len, uint64_t pos) const;

private:
    // Callers hold _mtx (or construct the object).
    void openLocked();
    void close();

    std::mutex _mtx;
    int _fd = -1;
    const char* _map = nullptr;
    uint64_t _length = 0;
    int64_t _mtime = 0;
    std::string _path;
    bool _override = false;
    // Mappings replaced by a re-open: readers may still hold pointers into them.
    std::vector<std::pair<const char*, uint64_t>> _retired;
};

class CdbCache {
public:
    // The archive of that path, opened on first use; owned by the cache.
    static Cdb* get(const std::string& path);
    static void clearCache();

    static std::map<std::string, std::unique_ptr<Cdb>> cache;
    static std::mutex _mtx;
};
