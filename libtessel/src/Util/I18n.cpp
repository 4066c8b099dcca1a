/*
 * Looks up translations in gettext .mo catalogues mapped into memory. I18n passes the default
 * language's plain text straight through; otherwise language, directory and domain form a path,
 * I18nCache hands out the one I18nFile for it, and that file finds the message through its hash
 * table. A miss along the way gives back the caller's own text. Returned translations point into
 * the mapping, so they stay valid only until cleanup() empties the cache. The mutex guards the
 * cache alone; domain, directory and languages are to be set before threads start translating.
 */
#include "libtessel/Util/I18n.h"

#include "Util/FormatCheck.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::string I18n::_domainName;
std::string I18n::_dirName;
std::string I18n::_defaultLanguage = "en";
std::map<std::string, bool> I18n::_languages = {{"en", true}};

std::map<std::string, I18nFile*> I18nCache::_cache;
std::mutex I18nCache::_mtx;

namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kMagicSwapped = 0xde120495;
// Seven 32-bit words; the last one read starts at byte 24 and ends at 28.
constexpr size_t kCatalogHeaderSize = 28;

// GNU gettext's string hash, so that the tables its tools write are found.
uint32_t hashString(const char* s)
{
    uint32_t h = 0;
    for (; *s; ++s) {
        h = (h << 4) + static_cast<unsigned char>(*s);
        // The top four bits are folded back in and cleared at each step, so h stays below 2^28.
        // "ab" gives 97 * 16 + 98 = 1650.
        uint32_t g = h & 0xf0000000u;
        if (g) {
            h ^= g >> 24;
            h ^= g;
        }
    }
    return h;
}

} // namespace

// ---------------------------------------------------------------------------

I18nFile::I18nFile(const std::string& path)
{
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        throw std::runtime_error(std::string("open() failed: ") + strerror(errno));
    try {
        struct stat st;
        if (fstat(_fd, &st) < 0)
            throw std::runtime_error(std::string("fstat() failed: ") + strerror(errno));
        // An empty file fails here, since mmap() rejects a length of zero.
        void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, _fd, 0);
        if (map == MAP_FAILED)
            throw std::runtime_error(std::string("mmap() failed: ") + strerror(errno));
        _map = static_cast<const unsigned char*>(map);
        _mapLen = st.st_size;
        // Offsets in the file are 32-bit words; a larger file cannot be one.
        if (_mapLen > UINT32_MAX)
            throw std::runtime_error("file too large (invalid translation file?)");

        uint32_t magic = 0;
        if (_mapLen >= sizeof magic)
            memcpy(&magic, _map, sizeof magic);
        // The byte order must be settled before the first header field is read, because get4()
        // swaps according to _swapped.
        if (magic == kMagicSwapped)
            _swapped = true;
        else if (magic != kMagic)
            throw std::runtime_error("magic number not found (invalid translation file?)");
        if (_mapLen < kCatalogHeaderSize)
            throw std::runtime_error("header cut short (invalid translation file?)");

        _count = get4(8);
        _sources = get4(12);
        _translations = get4(16);
        _hashSize = get4(20);
        _hashOffset = get4(24);
        // lookup() takes the hash modulo this size and has no other way to search.
        if (_hashSize == 0)
            throw std::runtime_error("no hash table found");

        // Every later read stays inside these tables or is checked on its own.
        uint64_t tableBytes = uint64_t(_count) * 8;
        // Each entry takes 8 bytes, a length and an offset. The sums are 64-bit, so large header
        // values cannot wrap round and pass.
        if (_sources + tableBytes > _mapLen || _translations + tableBytes > _mapLen)
            throw std::runtime_error("string table outside the file (invalid translation file?)");
        if (_hashOffset + uint64_t(_hashSize) * 4 > _mapLen)
            throw std::runtime_error("hash table outside the file (invalid translation file?)");
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the descriptor and the
        // mapping are given back here.
        release();
        throw;
    }
}

I18nFile::~I18nFile()
{
    release();
}

void I18nFile::release()
{
    if (_map) {
        munmap(const_cast<unsigned char*>(_map), _mapLen);
        _map = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

uint32_t I18nFile::get4(unsigned offset) const
{
    uint32_t v;
    // Copied bytewise because an offset taken from the file need not be aligned. The bounds are
    // the caller's to check.
    memcpy(&v, _map + offset, sizeof v);
    return _swapped ? __builtin_bswap32(v) : v;
}

// Gives null, with *length unset, for a string that does not fit in the file. The index must be
// below _count, the range the constructor checked. In a 100-byte file, offset 90 with length 9
// just fits, byte 99 being the NUL.
const char* I18nFile::stringAt(uint32_t table, uint32_t index, uint32_t* length) const
{
    uint64_t entry = table + uint64_t(index) * 8;
    uint32_t len = get4(static_cast<unsigned>(entry));
    uint32_t off = get4(static_cast<unsigned>(entry + 4));
    // The terminating NUL must be inside the file too: callers rely on it.
    if (uint64_t(off) + len >= _mapLen || _map[uint64_t(off) + len] != '\0')
        return nullptr;
    *length = len;
    return reinterpret_cast<const char*>(_map + off);
}

// Returns the entry's index, or -1. Collisions are resolved by double hashing: a slot holds an
// index plus one, and zero ends the search. Hash 1650 in a table of 7 starts at slot 5 and steps
// by 1 + 1650 % 5 = 1, so it tries 5, 6, 0 and so on.
int64_t I18nFile::lookup(const char* singular, const char* plural) const
{
    uint32_t h = hashString(singular);
    uint32_t size = _hashSize;
    uint32_t idx = h % size;
    // gettext's own tools never write fewer than 3 slots, but a hand-made
    // table of 2 would divide by zero here.
    uint32_t step = size > 2 ? 1 + h % (size - 2) : 1;
    uint32_t first = idx;
    size_t singularLen = strlen(singular);

    for (uint32_t probes = 0; probes < size; ++probes) {
        uint32_t slot = get4(_hashOffset + idx * 4);
        if (slot == 0)
            return -1;
        uint32_t e = slot - 1;
        uint32_t len;
        // A slot that points past the string table is stepped over like a mismatch.
        const char* src = e < _count ? stringAt(_sources, e, &len) : nullptr;
        if (src && strcmp(src, singular) == 0) {
            if (!plural)
                return e;
            // A plural entry keeps both source forms in one string, split by a NUL; the length
            // test makes sure there is a second form to read.
            if (singularLen < len && strcmp(src + singularLen + 1, plural) == 0)
                return e;
        }
        idx = static_cast<uint32_t>((uint64_t(idx) + step) % size);
        if (idx == first)
            break;
    }
    return -1;
}

const char* I18nFile::gettext(const char* msgid) const
{
    if (!msgid)
        return msgid;
    int64_t e = lookup(msgid, nullptr);
    if (e < 0)
        return msgid;
    uint32_t len;
    const char* t = stringAt(_translations, static_cast<uint32_t>(e), &len);
    return t ? t : msgid;
}

const char* I18nFile::ngettext(const char* singular, const char* plural, int n) const
{
    const char* fallback = n == 1 ? singular : plural;
    if (!singular || !plural)
        return fallback;
    int64_t e = lookup(singular, plural);
    if (e < 0)
        return fallback;
    uint32_t len;
    const char* t = stringAt(_translations, static_cast<uint32_t>(e), &len);
    if (!t)
        return fallback;
    if (n == 1)
        return t;
    // The translated forms are split by NULs as well: the first serves n == 1, the second every
    // other n, 0 included. A translation with a single form serves both.
    size_t firstLen = strlen(t);
    return len > firstLen ? t + firstLen + 1 : t;
}

// ---------------------------------------------------------------------------

I18nFile* I18nCache::get(const std::string& path)
{
    // Held while the file loads too, so threads asking for the same path share one object. The
    // cache owns it; callers must not delete it.
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = _cache.find(path);
    if (it != _cache.end())
        return it->second;
    I18nFile* file = nullptr;
    try {
        file = new I18nFile(path);
    } catch (const std::runtime_error& e) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Can't open file " + path + ": " + e.what());
    }
    // A failed load is stored as null, so it is logged once and not tried again until
    // clearCache().
    _cache.emplace(path, file);
    return file;
}

void I18nCache::clearCache()
{
    std::lock_guard<std::mutex> lock(_mtx);
    for (auto& [path, file] : _cache)
        delete file;
    _cache.clear();
}

// ---------------------------------------------------------------------------

void I18n::bindTextDomain(const char* domain, const std::string& directory)
{
    // An empty domain, which null becomes, leaves catalogueFor() without a catalogue, so callers
    // get their own text back.
    _domainName = domain ? domain : "";
    _dirName = directory;
}

void I18n::addLanguage(const std::string& code)
{
    _languages[code] = true;
}

bool I18n::validLanguage(const std::string& code)
{
    return _languages.count(code) != 0;
}

std::vector<std::string> I18n::getLanguages()
{
    std::vector<std::string> out;
    out.reserve(_languages.size());
    for (const auto& [code, on] : _languages)
        out.push_back(code);
    return out;
}

bool I18n::isRTL(const std::string& code)
{
    return code == "ar";
}

namespace {

I18nFile* catalogueFor(const std::string& language)
{
    if (I18n::_dirName.empty() || I18n::_domainName.empty())
        return nullptr;
    // Only a registered code may become part of a path.
    if (!I18n::validLanguage(language))
        return nullptr;
    // Directory "/srv/locale", language "de" and domain "app" give
    // "/srv/locale/de/LC_MESSAGES/app.mo".
    return I18nCache::get(I18n::_dirName + "/" + language + "/LC_MESSAGES/" + I18n::_domainName + ".mo");
}

} // namespace

const char* I18n::gettext(const std::string& language, const char* msgid)
{
    if (!msgid)
        return msgid;
    // Ids that start with an underscore are looked up even in the default language.
    if (language == _defaultLanguage && msgid[0] != '_')
        return msgid;
    I18nFile* file = catalogueFor(language);
    return file ? file->gettext(msgid) : msgid;
}

const char* I18n::ngettext(const std::string& language, const char* singular, const char* plural, int n)
{
    const char* fallback = n == 1 ? singular : plural;
    if (language == _defaultLanguage)
        return fallback;
    I18nFile* file = catalogueFor(language);
    return file ? file->ngettext(singular, plural, n) : fallback;
}

std::string I18n::ngettextf(const std::string& language, const char* singular, const char* plural, int n)
{
    const char* form = ngettext(language, singular, plural, n);
    if (!form)
        return {};
    // Each of these reads one int, which is what n supplies: "%d files" passes, "%s files" does
    // not.
    static const char kIntConversions[] = "diouxXc";
    if (FormatCheck::fitsOneArgument(form, kIntConversions))
        return StringUtil::sprintf(form, n);
    // A translation that does not fit the argument gives way to the code's
    // own text; if even that does not fit, nothing is formatted at all.
    const char* fallback = n == 1 ? singular : plural;
    if (fallback && fallback != form && FormatCheck::fitsOneArgument(fallback, kIntConversions))
        return StringUtil::sprintf(fallback, n);
    // The text goes out as it stands, percent signs included.
    return form;
}

void I18n::cleanup()
{
    I18nCache::clearCache();
}
