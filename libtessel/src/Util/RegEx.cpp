#define PCRE2_CODE_UNIT_WIDTH 8
#include "libtessel/Util/RegEx.h"

#include <cstdlib>
#include <pcre2.h>
#include <stdexcept>

// Constructed ahead of ordinary statics, so that a static RegEx elsewhere in
// the library finds the cache ready whatever the link order.
RegEx::Cache RegEx::_pcreCache __attribute__((init_priority(200)));
std::mutex RegEx::_mtx;
std::atomic<int> RegEx::_refCount{0};

namespace {

constexpr RegEx::Flags kKnownFlags =
    RegEx::MULTILINE | RegEx::CASELESS | RegEx::DOTALL | RegEx::DOLLAR_ENDONLY | RegEx::JIT;

uint32_t compileOptions(RegEx::Flags flags)
{
    uint32_t options = 0;
    if (flags & RegEx::MULTILINE)
        options |= PCRE2_MULTILINE;
    if (flags & RegEx::CASELESS)
        options |= PCRE2_CASELESS;
    if (flags & RegEx::DOTALL)
        options |= PCRE2_DOTALL;
    if (flags & RegEx::DOLLAR_ENDONLY)
        options |= PCRE2_DOLLAR_ENDONLY;
    return options;
}

std::string errorText(int rc, std::size_t max)
{
    PCRE2_UCHAR buf[256];
    if (max > sizeof buf)
        max = sizeof buf;
    // Truncation is reported as an error but still leaves a usable text.
    pcre2_get_error_message(rc, buf, max);
    return reinterpret_cast<const char*>(buf);
}

// One pair is all a yes/no test needs; freed with the thread.
struct MatchDataGuard {
    pcre2_match_data* data = nullptr;
    ~MatchDataGuard() { reset(); }
    void reset()
    {
        pcre2_match_data_free(data);
        data = nullptr;
    }
    pcre2_match_data* get()
    {
        if (!data) {
            data = pcre2_match_data_create(1, nullptr);
            if (!data)
                throw std::bad_alloc();
        }
        return data;
    }
};

thread_local MatchDataGuard tlsMatchData;

const char* safePattern(const char* pattern)
{
    return pattern ? pattern : "";
}

} // namespace

RegEx::RegEx(const char* pattern, Flags flags)
{
    init(pattern, flags);
}

RegEx::RegEx(const std::string& pattern, Flags flags)
{
    init(pattern.c_str(), flags);
}

void RegEx::init(const char* pattern, Flags flags)
{
    pattern = safePattern(pattern);
    flags &= kKnownFlags;
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = _pcreCache.find({pattern, flags});
    if (it != _pcreCache.end()) {
        _pattern = it->first.first;
        _code = it->second;
        ++_refCount;
        return;
    }

    char* text = ::strdup(pattern);
    if (!text)
        throw std::bad_alloc();
    int err = 0;
    PCRE2_SIZE errOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
        compileOptions(flags), &err, &errOffset, nullptr);
    if (!code) {
        std::free(text);
        throw std::runtime_error("PCRE error in '" + std::string(pattern) + "' (pos. " + std::to_string(errOffset)
            + "): " + errorText(err, 256));
    }
    if (flags & JIT)
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    try {
        _pcreCache.emplace(std::make_pair(static_cast<const char*>(text), flags), code);
    } catch (...) {
        pcre2_code_free(code);
        std::free(text);
        throw;
    }
    _pattern = text;
    _code = code;
    ++_refCount;
}

RegEx::RegEx(const RegEx& other) : _pattern(other._pattern), _code(other._code)
{
    ++_refCount;
}

RegEx::RegEx(RegEx&& other) noexcept : _pattern(other._pattern), _code(other._code)
{
    other._pattern = nullptr;
    other._code = nullptr;
    ++_refCount;
}

RegEx& RegEx::operator=(const RegEx& other)
{
    _pattern = other._pattern;
    _code = other._code;
    return *this;
}

RegEx& RegEx::operator=(RegEx&& other) noexcept
{
    std::swap(_pattern, other._pattern);
    std::swap(_code, other._code);
    return *this;
}

RegEx::~RegEx()
{
    --_refCount;
}

void RegEx::throwMatchError(int rc) const
{
    if (rc == PCRE2_ERROR_NOMEMORY)
        throw std::runtime_error("Out of memory (" + std::string(safePattern(_pattern)) + ")");
    throw std::runtime_error("PCRE error " + errorText(rc, 120) + " (" + std::to_string(rc) + ") ("
        + safePattern(_pattern) + ")");
}

bool RegEx::match(const std::string& subject, std::size_t offset) const
{
    return match(subject.data(), subject.size(), tlsMatchData.get(), offset, nullptr);
}

bool RegEx::match(const char* subject, std::size_t length, std::size_t offset) const
{
    return match(subject, length, tlsMatchData.get(), offset, nullptr);
}

bool RegEx::match(const char* subject, std::size_t length, pcre2_match_data* data, std::size_t offset,
    std::size_t* count) const
{
    if (!subject) {
        subject = "";
        length = 0;
    }
    int rc = pcre2_match(_code, reinterpret_cast<PCRE2_SPTR>(subject), length, offset, 0, data, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(_code, reinterpret_cast<PCRE2_SPTR>(subject), length, offset, PCRE2_NO_JIT, data, nullptr);
    if (rc >= 0) {
        if (count)
            *count = static_cast<std::size_t>(rc);
        return true;
    }
    // No match, partial match and invalid UTF-8 in a "(*UTF8)" pattern all
    // just mean "does not match".
    if (rc >= PCRE2_ERROR_UTF8_ERR21)
        return false;
    throwMatchError(rc);
}

RegEx::Matches RegEx::matchGet(std::string subject, std::size_t offset) const
{
    Matches m;
    m._owned = std::move(subject);
    m._data = pcre2_match_data_create_from_pattern(_code, nullptr);
    if (!m._data)
        throw std::bad_alloc();
    m._matched = match(m._owned.data(), m._owned.size(), m._data, offset, &m._count);
    return m;
}

RegEx::Matches RegEx::matchGet(const char* subject, std::size_t length, std::size_t offset) const
{
    Matches m;
    m._borrowed = subject ? subject : "";
    m._borrowedLength = subject ? length : 0;
    m._data = pcre2_match_data_create_from_pattern(_code, nullptr);
    if (!m._data)
        throw std::bad_alloc();
    m._matched = match(m._borrowed, m._borrowedLength, m._data, offset, &m._count);
    return m;
}

namespace {

// Runs pcre2_substitute into a buffer as long as the subject and, when
// that is too short, once more into one of the length PCRE2 asked for.
// Returns the substitution count or the negative error code; the subject
// is only touched on success.
int substitute(pcre2_code* code, std::string& subject, std::size_t offset, uint32_t options,
    pcre2_match_data* data, const std::string& replacement)
{
    options |= PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::string buffer(subject);
    for (;;) {
        PCRE2_SIZE capacity = buffer.size();
        int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
            options, data, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(buffer.data()), &capacity);
        if (rc == PCRE2_ERROR_NOMEMORY && capacity > buffer.size()) {
            buffer.resize(capacity);
            continue;
        }
        if (rc < 0)
            return rc;
        buffer.resize(capacity);
        subject.swap(buffer);
        return rc;
    }
}

} // namespace

std::size_t RegEx::replace(std::string& subject, const std::string& replacement, bool all) const
{
    int rc = substitute(_code, subject, 0, all ? PCRE2_SUBSTITUTE_GLOBAL : 0, nullptr, replacement);
    if (rc < 0)
        throw std::runtime_error("PCRE error " + errorText(rc, 256) + " (" + std::to_string(rc) + ") ("
            + safePattern(_pattern) + ")");
    return static_cast<std::size_t>(rc);
}

std::size_t RegEx::replace(std::string& subject, const std::string& replacement, Matches& matches,
    std::size_t* offset) const
{
    if (!matches._data) {
        // A moved-from result has no block left to refill.
        matches._data = pcre2_match_data_create_from_pattern(_code, nullptr);
        if (!matches._data)
            throw std::bad_alloc();
    }
    const std::size_t oldLength = subject.size();
    int rc = substitute(_code, subject, offset ? *offset : 0, 0, matches._data, replacement);
    if (rc < 0)
        throw std::runtime_error("PCRE error " + errorText(rc, 256) + " (" + std::to_string(rc) + ") ("
            + safePattern(_pattern) + ")");
    if (rc > 0 && offset) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matches._data);
        const std::size_t inserted = (ov[1] - ov[0]) + subject.size() - oldLength;
        *offset = pcre2_get_startchar(matches._data) + inserted;
    }
    return static_cast<std::size_t>(rc);
}

RegEx::Cache::~Cache()
{
    release();
}

void RegEx::Cache::release()
{
    for (auto& [key, code] : *this) {
        pcre2_code_free(code);
        std::free(const_cast<char*>(key.first));
    }
    clear();
}

void RegEx::cleanup()
{
    std::lock_guard<std::mutex> lock(_mtx);
    if (_refCount.load() == 0)
        _pcreCache.release();
    tlsMatchData.reset();
}

RegEx::Matches::Matches(Matches&& other) noexcept
    : _matched(other._matched),
      _owned(std::move(other._owned)),
      _borrowed(other._borrowed),
      _borrowedLength(other._borrowedLength),
      _data(other._data),
      _count(other._count)
{
    other._matched = false;
    other._borrowed = nullptr;
    other._borrowedLength = 0;
    other._data = nullptr;
    other._count = 0;
}

RegEx::Matches& RegEx::Matches::operator=(Matches&& other) noexcept
{
    if (this != &other) {
        pcre2_match_data_free(_data);
        _matched = other._matched;
        _owned = std::move(other._owned);
        _borrowed = other._borrowed;
        _borrowedLength = other._borrowedLength;
        _data = other._data;
        _count = other._count;
        other._matched = false;
        other._borrowed = nullptr;
        other._borrowedLength = 0;
        other._data = nullptr;
        other._count = 0;
    }
    return *this;
}

RegEx::Matches::~Matches()
{
    pcre2_match_data_free(_data);
}

std::pair<std::size_t, std::size_t> RegEx::Matches::get(std::size_t i) const
{
    if (!_matched || i >= _count || !_data)
        throw std::out_of_range("match idx out of range");
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(_data);
    return {ov[2 * i], ov[2 * i + 1]};
}

std::string RegEx::Matches::operator[](std::size_t i) const
{
    auto [start, end] = get(i);
    const std::size_t len = subjectLength();
    // After a replace() the block may describe a newer text than the one
    // kept here; never read past what is kept.
    if (start == PCRE2_UNSET || start >= len || end <= start)
        return std::string();
    if (end > len)
        end = len;
    return std::string(subject() + start, end - start);
}
