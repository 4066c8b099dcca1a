/*
 * Looks up keys in a constant database file that is mapped into memory, and keeps one open Cdb per
 * path for the whole process. A lookup first compares the open file's time and size with those
 * noted at opening and maps it anew if they differ, then hashes the key, picks a slot table
 * through the header and probes it until a record matches. Results point straight into the
 * mapping, so replaced mappings are kept until the Cdb is destroyed. Separately, a directory named
 * like the file plus ".d" can supply single keys as plain files, which callers ask for through
 * getOverride().
 */
#include "libtessel/Util/Cdb.h"

#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::map<std::string, std::unique_ptr<Cdb>> CdbCache::cache;
std::mutex CdbCache::_mtx;

namespace {

// The header is 256 entries of 8 bytes, each the position of a slot table and its number of slots.
constexpr uint64_t kHeaderSize = 2048;

std::string sysError()
{
    return strerror(errno);
}

bool endsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Names that would leave the override directory or reach hidden files; "a..b"
// stays allowed.
bool unsafeOverrideKey(const std::string& key)
{
    // A slash followed by a dot is refused anywhere, so "sub/.x" fails while "sub/x.y" passes.
    return key.empty() || key[0] == '/' || key[0] == '.' || key == ".." || key.find("/.") != std::string::npos
        || key.find("/../") != std::string::npos || endsWith(key, "/..");
}

} // namespace

Cdb::Cdb(const std::string& path) : _path(path)
{
    // No lock is needed yet, as no other thread can know the object. The override directory is
    // looked for only here; one created later goes unnoticed.
    openLocked();
    std::string dir = _path + ".d";
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Enabling override directory: " + dir);
        _override = true;
    }
}

Cdb::~Cdb()
{
    close();
    for (auto& [map, len] : _retired)
        munmap(const_cast<char*>(map), len);
}

void Cdb::close()
{
    if (_map) {
        munmap(const_cast<char*>(_map), _length);
        _map = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void Cdb::open()
{
    std::lock_guard<std::mutex> lock(_mtx);
    openLocked();
}

void Cdb::openLocked()
{
    // Another thread may still read from the old mapping.
    if (_map)
        _retired.emplace_back(_map, _length);
    // With _map cleared, close() gives up only the descriptor and leaves the retired mapping in
    // place.
    _map = nullptr;
    close();

    int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Can't open " + _path + ": " + sysError());
    struct stat st;
    if (fstat(fd, &st) < 0) {
        // The text is taken before ::close(), which may change errno.
        std::string err = sysError();
        ::close(fd);
        throw std::runtime_error("fstat(" + _path + ") failed: " + err);
    }
    if (static_cast<uint64_t>(st.st_size) < kHeaderSize) {
        ::close(fd);
        throw std::runtime_error("CDB file " + _path + " too small (" + std::to_string(st.st_size)
                                 + " bytes, minimum 2048)");
    }
    void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        std::string err = sysError();
        ::close(fd);
        throw std::runtime_error("mmap(" + _path + ") failed: " + err);
    }
    // The members are set only once every step has succeeded. After a failed reopening _fd stays
    // -1, so the next find() throws at its fstat().
    _fd = fd;
    _map = static_cast<const char*>(map);
    _length = st.st_size;
    _mtime = st.st_mtime;
}

std::pair<uint32_t, const char*> Cdb::find(const std::string& key)
{
    std::lock_guard<std::mutex> lock(_mtx);
    struct stat st;
    if (fstat(_fd, &st) < 0)
        throw std::runtime_error("fstat(" + _path + ") failed: " + sysError());
    if (st.st_mtime != _mtime || static_cast<uint64_t>(st.st_size) != _length) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "CDB file '%s' has changed - re-opening...", _path.c_str());
        openLocked();
    }
    if (key.size() > UINT32_MAX)
        return {0, nullptr};
    key_t k;
    k.key = key.data();
    k.len = static_cast<uint32_t>(key.size());
    int r = findNext(k);
    if (r < 0)
        throw std::runtime_error("CDB error while searching for key " + key);
    if (r == 0)
        return {0, nullptr};
    // The data isn't zero-terminated; its length is the first member. An empty value gives length
    // 0 with a non-null pointer, a missing key a null one.
    return {k.dlen, _map + k.dpos};
}

// Returns 1 when found, 0 when absent and -1 when a position lies outside the file. The probe's
// state lives in k, so a further call with the same k goes on behind the last match.
int Cdb::findNext(key_t& k) const
{
    char buf[8];
    if (k.loop == 0) {
        uint32_t u = hash(k.key, k.len);
        // The hash's low 8 bits choose the header entry and the rest the starting slot. Key "a"
        // hashes to 177604 (0x2B5C4): entry 196 at offset 1568, then 693 modulo the slot count.
        if (dbread(buf, 8, (u << 3) & 2047) < 0)
            return -1;
        k.hslots = uint32_unpack(buf + 4);
        if (k.hslots == 0)
            return 0;
        k.hpos = uint32_unpack(buf);
        k.khash = u;
        u >>= 8;
        u %= k.hslots;
        k.kpos = k.hpos + (static_cast<uint64_t>(u) << 3);
    }
    const uint64_t tableEnd = k.hpos + (static_cast<uint64_t>(k.hslots) << 3);
    while (k.loop < k.hslots) {
        if (dbread(buf, 8, k.kpos) < 0)
            return -1;
        uint32_t pos = uint32_unpack(buf + 4);
        // Position 0 lies in the header, where no record can be, so it marks a free slot and ends
        // the search.
        if (pos == 0)
            return 0;
        k.loop++;
        k.kpos += 8;
        // The probe wraps: with 3 slots at 3000, the slot at 3016 is followed by the one at 3000.
        // The loop count ends it when no slot is free.
        if (k.kpos == tableEnd)
            k.kpos = k.hpos;
        // Comparing the stored hash first spares reading the record for most other keys in the
        // table.
        if (uint32_unpack(buf) == k.khash) {
            if (dbread(buf, 8, pos) < 0)
                return -1;
            if (uint32_unpack(buf) == k.len) {
                int m = match(k.key, k.len, static_cast<uint64_t>(pos) + 8);
                if (m < 0)
                    return -1;
                if (m) {
                    uint32_t dlen = uint32_unpack(buf + 4);
                    uint64_t dpos = static_cast<uint64_t>(pos) + 8 + k.len;
                    if (dpos + dlen > _length)
                        return -1;
                    k.dpos = static_cast<uint32_t>(dpos);
                    k.dlen = dlen;
                    return 1;
                }
            }
        }
    }
    return 0;
}

uint32_t Cdb::hashadd(uint32_t h, unsigned char c)
{
    h += h << 5;
    return h ^ c;
}

uint32_t Cdb::hash(const char* key, uint32_t len)
{
    uint32_t h = 5381;
    for (uint32_t i = 0; i < len; ++i)
        h = hashadd(h, static_cast<unsigned char>(key[i]));
    return h;
}

uint32_t Cdb::uint32_unpack(const char* s)
{
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16
           | static_cast<uint32_t>(u[3]) << 24;
}

int Cdb::byte_diff(const char* a, uint32_t len, const char* b)
{
    return memcmp(a, b, len);
}

int Cdb::match(const char* key, uint32_t len, uint64_t pos) const
{
    // Subtracting after the first test keeps the check from overflowing, which pos + len might.
    if (pos > _length || len > _length - pos)
        return -1;
    return byte_diff(key, len, _map + pos) == 0 ? 1 : 0;
}

int Cdb::dbread(char* buf, uint32_t len, uint64_t pos) const
{
    if (!_map || pos > _length || len > _length - pos)
        return -1;
    memcpy(buf, _map + pos, len);
    return 0;
}

// Whatever rules an override out yields a stream that was never opened, so callers have to test it
// before reading.
std::ifstream Cdb::getOverride(const std::string& key) const
{
    std::ifstream in;
    if (!_override || unsafeOverrideKey(key))
        return in;
    // The name checks above keep plain names inside; resolving both sides
    // also keeps out symbolic links that point elsewhere.
    std::string dir = _path + ".d";
    std::string resolved;
    try {
        if (!FileUtil::checkPathPrefix(dir, dir + "/" + key, &resolved))
            return in;
    } catch (const std::runtime_error&) {
        return in;
    }
    struct stat st;
    // Only regular files count; a directory of that name is no override.
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return in;
    in.open(resolved, std::ios::in | std::ios::binary);
    return in;
}

Cdb* CdbCache::get(const std::string& path)
{
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = cache.find(path);
    if (it != cache.end())
        return it->second.get();
    // The lock is held while the file is opened, so two threads asking for one path share a single
    // Cdb. If the constructor throws, nothing is cached and the next call tries again.
    auto cdb = std::make_unique<Cdb>(path);
    Cdb* p = cdb.get();
    cache.emplace(path, std::move(cdb));
    return p;
}

// Destroys the cached objects and their mappings, so no pointer from get(), or from find() on such
// a Cdb, may still be in use.
void CdbCache::clearCache()
{
    std::lock_guard<std::mutex> lock(_mtx);
    cache.clear();
}
