#pragma once
// Perl-compatible regular expressions over 8-bit PCRE2, byte mode unless a
// pattern starts with "(*UTF8)" itself.
//
// Threading: any thread may construct, copy, destroy and match at the same
// time. Compiled patterns live in one process-wide cache (guarded by _mtx,
// compiled once per pattern and flags, kept until cleanup() finds no live
// RegEx); a RegEx only refers to its cache entry. Yes/no matches use a match
// block private to the calling thread, so they allocate nothing after the
// thread's first match. A Matches belongs to one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

typedef struct pcre2_real_code_8 pcre2_code_8;
typedef struct pcre2_real_match_data_8 pcre2_match_data_8;

class RegEx {
public:
    // A bit set of the constants below; 0 for none. Other bits are ignored.
    using Flags = unsigned int;
    enum : unsigned int {
        MULTILINE = 1,
        CASELESS = 2,
        DOTALL = 4,
        // "$" matches at the very end only, not also before a final line
        // feed: for checking whole values.
        DOLLAR_ENDONLY = 8,
        // Compiled to machine code as well, for patterns matched very often
        // (a log parser's rules): costs more at compile time. Where the
        // system refuses (no executable memory), or a match runs out of the
        // machine code's stack, the interpreter matches instead.
        JIT = 16,
    };

    // The result of matchGet: the captured groups of one match. Movable,
    // not copyable; one from a borrowed buffer must not outlive it.
    class Matches {
    public:
        Matches(Matches&& other) noexcept;
        Matches& operator=(Matches&& other) noexcept;
        Matches(const Matches&) = delete;
        Matches& operator=(const Matches&) = delete;
        ~Matches();

        explicit operator bool() const { return _matched; }
        // Highest group that took part, plus one; 0 without a match.
        std::size_t size() const { return _count; }
        // A group below size() that did not take part gives "". Throws
        // std::out_of_range for i >= size().
        std::string operator[](std::size_t i) const;
        // Start and end offsets; both are SIZE_MAX for a group that did not
        // take part.
        std::pair<std::size_t, std::size_t> get(std::size_t i) const;

    private:
        friend class RegEx;
        Matches() = default;
        const char* subject() const { return _borrowed ? _borrowed : _owned.data(); }
        std::size_t subjectLength() const { return _borrowed ? _borrowedLength : _owned.size(); }

        bool _matched = false;
        std::string _owned;
        const char* _borrowed = nullptr;
        std::size_t _borrowedLength = 0;
        pcre2_match_data_8* _data = nullptr;
        std::size_t _count = 0;
    };

    RegEx(const char* pattern, Flags flags = 0);
    RegEx(const std::string& pattern, Flags flags = 0);
    RegEx(const RegEx& other);
    RegEx(RegEx&& other) noexcept;
    RegEx& operator=(const RegEx& other);
    RegEx& operator=(RegEx&& other) noexcept;
    ~RegEx();

    // The buffer forms take the offset without a default: with one,
    // match("text", 2) would quietly mean a length of 2.
    bool match(const std::string& subject, std::size_t offset = 0) const;
    bool match(const char* subject, std::size_t length, std::size_t offset) const;
    // The matcher under all others. On success stores PCRE2's count (highest
    // group matched plus one; 0 when data has too few pairs) through count.
    bool match(const char* subject, std::size_t length, pcre2_match_data_8* data, std::size_t offset,
        std::size_t* count) const;

    Matches matchGet(std::string subject, std::size_t offset = 0) const;
    Matches matchGet(const char* subject, std::size_t length, std::size_t offset) const;

    // PCRE2 substitution syntax ("$1", "${name}", "$$"). Returns the number
    // of replacements; on an error the subject is left as it was.
    std::size_t replace(std::string& subject, const std::string& replacement, bool all) const;
    // One replacement searched from *offset (0 for a null pointer); leaves
    // the new match in matches and moves *offset past the inserted text, so
    // that a loop can walk the subject.
    std::size_t replace(std::string& subject, const std::string& replacement, Matches& matches,
        std::size_t* offset) const;

    // Frees the cache when no RegEx lives and the calling thread's match
    // block in any case. Meant for the end of the program.
    static void cleanup();

protected:
    struct cmp_str {
        bool operator()(const std::pair<const char*, Flags>& a, const std::pair<const char*, Flags>& b) const
        {
            int c = std::strcmp(a.first, b.first);
            return c < 0 || (c == 0 && a.second < b.second);
        }
    };
    // Owns its compiled patterns and their texts, so that whatever is still
    // cached when the program ends is released with it.
    struct Cache : std::map<std::pair<const char*, Flags>, pcre2_code_8*, cmp_str> {
        Cache() = default;
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;
        ~Cache();
        void release();
    };

    static Cache _pcreCache;
    static std::mutex _mtx;
    static std::atomic<int> _refCount;

    const char* _pattern = nullptr;
    pcre2_code_8* _code = nullptr;

private:
    void init(const char* pattern, Flags flags);
    [[noreturn]] void throwMatchError(int rc) const;
};
