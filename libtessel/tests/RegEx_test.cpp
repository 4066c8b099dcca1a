/*
 * Exercises RegEx, a wrapper around PCRE2, from compiling through matching and group access to
 * replacing, and pins the error texts that callers see. Compiled patterns live in a process-wide
 * cache keyed by pattern and flags, and a count of live objects decides whether cleanup() may
 * empty it. CacheProbe reads both, so the tests compare against a value taken at their start or
 * insist that no object is alive. Failures arrive as exceptions whose text errorOf hands back for
 * comparison.
 */
#include "libtessel/Util/RegEx.h"
#include "TestSupport.h"

// pcre2.h refuses to compile unless this is set before it is included. With 8, generic names such
// as pcre2_match_data_create stand for the 8-bit library, which fits subjects held in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Read-only view of the process-wide cache.
struct CacheProbe : RegEx {
    // Takes the cache's own mutex because another thread may be inserting. The number is a
    // snapshot and can be stale once the lock is released.
    static std::size_t entries()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _pcreCache.size();
    }
    // The key is the pair of text and flags, so the same text under other flags counts as absent.
    // count() does not insert, which operator[] would do, so asking leaves the cache as it was.
    static bool cached(const char* pattern, Flags flags)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _pcreCache.count({pattern, flags}) != 0;
    }
    // The count is atomic and needs no mutex. Copies and moved-from objects are included until
    // their destructors run.
    static int live() { return _refCount.load(); }
    // The address serves as identity only: equal pointers mean that two objects share one compiled
    // pattern.
    static const void* code(const RegEx& r) { return static_cast<const CacheProbe&>(r)._code; }
};

using testsupport::errorOf;

} // namespace

TEST(RegEx, CompileErrorIsReportedAndNotCached)
{
    const std::size_t before = CacheProbe::entries();
    // The second attempt must fail with the same text. Had the first one left an entry behind, the
    // second could be served from the cache instead of reaching the compiler.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string msg = errorOf([] { RegEx r("a(b"); });
        // Position 3 is the end of the three-character pattern, where the compiler finds the group
        // still open.
        EXPECT_EQ(msg, "PCRE error in 'a(b' (pos. 3): missing closing parenthesis");
    }
    // Compared with the count from the start, since earlier tests in the same process may have
    // left entries of their own.
    EXPECT_EQ(CacheProbe::entries(), before);
    EXPECT_FALSE(CacheProbe::cached("a(b", 0));
}

TEST(RegEx, CompiledOncePerPatternAndFlags)
{
    RegEx a("cache-once-[0-9]+");
    // Built from a std::string where the first came from a literal; both forms must arrive at the
    // same key.
    RegEx b(std::string("cache-once-[0-9]+"));
    EXPECT_EQ(CacheProbe::code(a), CacheProbe::code(b));

    // The flags are part of the key, whichever object comes first.
    RegEx caseless("abc", RegEx::CASELESS);
    // The caseless object exists already, so a cache keyed by text alone would hand its code to
    // this one and ABC would match below.
    RegEx plain("abc");
    EXPECT_NE(CacheProbe::code(caseless), CacheProbe::code(plain));
    EXPECT_TRUE(caseless.match("ABC"));
    EXPECT_FALSE(plain.match("ABC"));
    EXPECT_TRUE(CacheProbe::cached("abc", 0));
    EXPECT_TRUE(CacheProbe::cached("abc", RegEx::CASELESS));
}

TEST(RegEx, Flags)
{
    // The newline gives each flag something to decide: ^b needs MULTILINE to match after it, a$
    // needs MULTILINE because this newline is not the last character, and a.b needs DOTALL for the
    // dot to cross it.
    const std::string text = "a\nb";
    struct Case {
        const char* pattern;
        RegEx::Flags flags;
        bool matches;
    } cases[] = {
        {"^b", 0, false},
        {"^b", RegEx::MULTILINE, true},
        {"a$", 0, false},
        {"a$", RegEx::MULTILINE, true},
        {"a.b", 0, false},
        {"a.b", RegEx::DOTALL, true},
        {"A.B", RegEx::DOTALL, false},
        {"A.B", RegEx::DOTALL | RegEx::CASELESS, true},
        {"^B", RegEx::MULTILINE | RegEx::CASELESS, true},
        // Unknown bits are dropped rather than turned into options.
        {"^b", RegEx::MULTILINE | 0x100, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegEx(c.pattern, c.flags).match(text), c.matches) << c.pattern << " flags " << c.flags;
}

// Machine-code matching answers as the interpreter does, and where its
// stack runs out the interpreter takes over instead of the match failing.
TEST(RegEx, JitMatchesLikeTheInterpreter)
{
    // No expected value is listed: the interpreter's answer is the reference, so the loop checks
    // agreement and not correctness.
    struct Case {
        const char* pattern;
        // A std::string and not a C string, so that the last case can carry a NUL with its
        // explicit length of 4.
        std::string subject;
    } cases[] = {
        {"postfix/qmgr\\[[0-9]+\\]: ([0-9A-F]+): from=<([^>]*)>", "x postfix/qmgr[12]: 3F1A: from=<a@b>, size=9"},
        {"postfix/qmgr\\[[0-9]+\\]: ([0-9A-F]+): from=<([^>]*)>", "x postfix/qmgr[12]: 3f1a: from=<a@b>"},
        {"^b", "a\nb"},
        {"(*UTF8)^.$", "\xff"},
        {"(*UTF8)^.$", "\xc3\xa9"},
        {"a\\x00b", std::string("a\0bc", 4)},
    };
    for (const auto& c : cases) {
        RegEx plain(c.pattern), jit(c.pattern, RegEx::JIT);
        EXPECT_EQ(jit.match(c.subject), plain.match(c.subject)) << c.pattern;
        RegEx::Matches a = plain.matchGet(c.subject), b = jit.matchGet(c.subject);
        // Must stop the test on a difference, because the loop below indexes both results up to
        // a.size() and an index beyond b's groups throws. Without a match both sizes are 0 and the
        // loop does nothing.
        ASSERT_EQ(a.size(), b.size()) << c.pattern;
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i], b[i]) << c.pattern << " group " << i;
    }
    // One iteration of the group per byte: far beyond the machine code's
    // default stack.
    std::string deep(50000, 'a');
    deep += 'c';
    // The temporary RegEx is gone after this statement, while m is still read below; the result
    // has to stand without the object that made it.
    RegEx::Matches m = RegEx("(a|b)*c", RegEx::JIT).matchGet(deep);
    ASSERT_TRUE(m);
    // A repeated group keeps its last iteration, so after 50000 rounds it holds a single a.
    EXPECT_EQ(m[1], "a");
    // Catastrophic backtracking is still an error, not a "no".
    std::string bad(40, 'a');
    // The final b defeats the $, so the nested repeats try one way after another of splitting the
    // 40 letters, a number that grows exponentially with the length.
    bad += 'b';
    // rfind with a start of 0 can find the text only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(errorOf([&] { RegEx("^(a+)+$", RegEx::JIT).match(bad); }).rfind("PCRE error ", 0), 0u);
}

TEST(RegEx, MatchForms)
{
    RegEx r("b+c");
    EXPECT_TRUE(r.match("abbc"));
    EXPECT_FALSE(r.match("abd"));
    EXPECT_TRUE(r.match("abbc", 1));
    // Offset 3 leaves just the c, without the b that the pattern needs in front of it.
    EXPECT_FALSE(r.match("abbc", 3)) << "the search starts at the offset";
    EXPECT_TRUE(r.match("xxabbcxx", 8, 0));
    // The first 4 bytes are xxab, so the c at index 5 is out of reach although it is in the
    // buffer.
    EXPECT_FALSE(r.match("xxabbcxx", 4, 0)) << "the length bounds the subject";

    // Subjects are byte strings: an embedded NUL is an ordinary byte.
    const std::string withNul("a\0bc", 4);
    // The doubled backslash passes the escape on to PCRE2 as text. The pattern itself therefore
    // contains no NUL, only the subject does.
    EXPECT_TRUE(RegEx("a\\x00b").match(withNul));
    // The match bc lies behind the NUL; a length taken with strlen would end the subject after the
    // a.
    EXPECT_TRUE(r.match(withNul));

    // A pattern that asks for UTF-8 treats invalid UTF-8 as no match.
    EXPECT_FALSE(RegEx("(*UTF8)^.$").match("\xff"));
    // The bytes c3 a9 are one character in UTF-8, so a single dot covers them. In byte mode, as in
    // the next check, they are two units and ^.$ fails.
    EXPECT_TRUE(RegEx("(*UTF8)^.$").match("\xc3\xa9"));
    EXPECT_FALSE(RegEx("^.$").match("\xc3\xa9")) << "byte mode without the start option";
}

TEST(RegEx, CoreMatcherReportsTheCount)
{
    RegEx r("(x)(y)?(z)");
    // Three groups need four pairs: the whole match and groups 1 to 3. The second block has room
    // for one pair only.
    pcre2_match_data* roomy = pcre2_match_data_create(4, nullptr);
    pcre2_match_data* tight = pcre2_match_data_create(1, nullptr);
    // No match of this pattern can report 99, so the value shows whether count was written.
    std::size_t count = 99;
    EXPECT_TRUE(r.match("axz", 3, roomy, 0, &count));
    // Group 2 takes no part in matching xz, but group 3 does, and the count is the highest
    // matching group plus one: 3 + 1 = 4.
    EXPECT_EQ(count, 4u);
    // Too few pairs is still a match; PCRE2 says so with 0.
    EXPECT_TRUE(r.match("axz", 3, tight, 0, &count));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(r.match("ay", 2, roomy, 0, &count));
    EXPECT_EQ(count, 99u) << "untouched without a match";
    // The blocks belong to the caller; match() fills them but does not free them.
    pcre2_match_data_free(roomy);
    pcre2_match_data_free(tight);
}

TEST(RegEx, OffsetBeyondSubjectThrows)
{
    RegEx r("x");
    // The subject has 3 bytes, so 4 is the first offset out of range.
    std::string msg = errorOf([&] { r.match("abc", 4); });
    EXPECT_EQ(msg.rfind("PCRE error ", 0), 0u) << msg;
    // -33 is PCRE2_ERROR_BADOFFSET. The message ends with the code and the pattern, each in
    // parentheses.
    EXPECT_NE(msg.find("(-33) (x)"), std::string::npos) << msg;
    EXPECT_NE(msg.find("offset"), std::string::npos) << msg;
    EXPECT_FALSE(r.match("abc", 3)) << "the end itself is a valid start";
}

TEST(RegEx, MatchingLimitIsAnErrorNotANoMatch)
{
    // Catastrophic backtracking hits PCRE2's match limit.
    RegEx r("^(a+)+$");
    std::string subject(40, 'a');
    subject += 'b';
    std::string msg = errorOf([&] { r.match(subject); });
    EXPECT_EQ(msg.rfind("PCRE error ", 0), 0u) << msg;
    // -47 is PCRE2_ERROR_MATCHLIMIT. Returning false would claim that the subject does not match,
    // although the search was broken off before that was known.
    EXPECT_NE(msg.find("(-47) (^(a+)+$)"), std::string::npos) << msg;
}

TEST(RegEx, MatchGetGroups)
{
    // With alternatives one group stays unset: for the subject b, group 1 takes no part and group
    // 2 does.
    RegEx r("(a)|(b)");
    auto m = r.matchGet(std::string("b"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "b");
    EXPECT_EQ(m[1], "");
    // An unset group reads as empty text, but its offsets are PCRE2_UNSET, the largest size_t.
    // Only they tell it from a group that matched an empty string.
    EXPECT_EQ(m.get(1), std::make_pair(SIZE_MAX, SIZE_MAX));
    EXPECT_EQ(m[2], "b");
    EXPECT_EQ(m.get(2), std::make_pair(std::size_t(0), std::size_t(1)));
    EXPECT_EQ(errorOf([&] { (void)m[3]; }), "match idx out of range");
    EXPECT_EQ(errorOf([&] { m.get(3); }), "match idx out of range");

    // A failed match still yields an object. It tests false and has size 0, so even index 0
    // throws.
    auto none = r.matchGet(std::string("c"));
    EXPECT_FALSE(none);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(errorOf([&] { (void)none[0]; }), "match idx out of range");

    // Only groups up to the highest that matched are counted.
    auto first = r.matchGet(std::string("a"));
    // Group 2 lies above the last group that matched, so the size is 2 although the pattern
    // defines two groups. Callers must check size() before they index an optional trailing group.
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], "a");
}

TEST(RegEx, MatchGetKeepsOrBorrowsTheSubject)
{
    RegEx r("(\\w+)@(\\w+)");
    // The string dies when the lambda returns, so the groups stay readable only if the result
    // holds the subject itself.
    RegEx::Matches owned = [&] {
        std::string temporary = "mail to user@example now";
        return r.matchGet(temporary, 2);
    }();
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned[1], "user");
    EXPECT_EQ(owned[2], "example");

    const char buffer[] = "xx alice@host yy";
    // sizeof counts the terminating NUL, hence the minus one. The buffer stays in scope for as
    // long as this result, or the one it is moved into, is read.
    auto borrowed = r.matchGet(buffer, sizeof buffer - 1, 0);
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(borrowed[0], "alice@host");
    // The pair is the start and the position after the end: ten bytes from index 3 give 3 and 13.
    EXPECT_EQ(borrowed.get(0), std::make_pair(std::size_t(3), std::size_t(13)));

    // Moving keeps the groups and leaves the source empty.
    RegEx::Matches moved(std::move(owned));
    EXPECT_EQ(moved[2], "example");
    EXPECT_FALSE(owned);
    EXPECT_EQ(owned.size(), 0u);
    // The target already holds a result, which the assignment has to replace along with its
    // subject.
    moved = std::move(borrowed);
    EXPECT_EQ(moved[1], "alice");
}

TEST(RegEx, Replace)
{
    struct Case {
        const char* what;
        const char* pattern;
        // In a replacement $1, ${1} and ${k} insert a group and $$ gives one dollar sign, so
        // ${1}$$ turns a b into a$ b$.
        std::string subject, replacement;
        bool all;
        std::string expected;
        // Replacements made; 0 goes with an unchanged subject.
        std::size_t count;
    } cases[] = {
        {"first only", "o", "foo", "0", false, "f0o", 1},
        {"all", "o", "foo", "0", true, "f00", 2},
        {"longer than the subject", "x", "x", std::string(100, 'r'), false, std::string(100, 'r'), 1},
        {"no match", "q", "foo", "0", true, "foo", 0},
        {"group reference", "(\\w+)=", "key=value", "[$1]", false, "[key]value", 1},
        {"braced group and dollar", "(\\w+)", "a b", "${1}$$", true, "a$ b$", 2},
        {"named group", "(?<k>\\d+)", "n=42", "<${k}>", false, "n=<42>", 1},
        {"empty subject", "^", "", "start", false, "start", 1},
        {"deleting", "-", "a-b-c", "", true, "abc", 2},
    };
    for (const auto& c : cases) {
        std::string s = c.subject;
        // The string is edited in place and the count returned, so both are checked. Growing from
        // 1 byte to 100 covers output that does not fit a buffer of the subject's size.
        EXPECT_EQ(RegEx(c.pattern).replace(s, c.replacement, c.all), c.count) << c.what;
        EXPECT_EQ(s, c.expected) << c.what;
    }
}

TEST(RegEx, FailedReplaceLeavesTheSubject)
{
    std::string s = "abc";
    // The pattern has no groups, so $9 names one that does not exist. The b does match, which
    // means the failure comes while the replacement is being built.
    std::string msg = errorOf([&] { RegEx("b").replace(s, "$9", false); });
    EXPECT_EQ(msg.rfind("PCRE error ", 0), 0u) << msg;
    EXPECT_NE(msg.find(") (b)"), std::string::npos) << msg;
    EXPECT_EQ(s, "abc");
}

TEST(RegEx, ReplaceWalkingWithMatches)
{
    RegEx r("\\$(\\w+)");
    std::string s = "$a and $bb and $c";
    auto m = r.matchGet(s);
    // Both input and output: replace() starts searching here and moves it behind the text just
    // inserted. One Matches object serves all rounds.
    std::size_t offset = 0;
    std::vector<std::size_t> offsets;
    // Each replacement inserts a text that itself looks like a match; the
    // offset skips it, so the walk ends.
    while (r.replace(s, "$$$1$1", m, &offset) == 1)
        offsets.push_back(offset);
    EXPECT_EQ(s, "$aa and $bbbb and $cc");
    // $a becomes $aa and ends at 3. Five bytes later, at 8, $bb becomes $bbbb and ends at 13, and
    // $c at 18 becomes $cc and ends at 21.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{3, 13, 21}));

    // A null offset starts at the beginning.
    std::string t = "x1 x2";
    auto m2 = RegEx("x(\\d)").matchGet(t);
    // The RegEx that produced m2 is gone; another object with the same pattern can take the result
    // over. One call makes one replacement, so x2 stays.
    EXPECT_EQ(RegEx("x(\\d)").replace(t, "y$1", m2, nullptr), 1u);
    EXPECT_EQ(t, "y1 x2");
}

TEST(RegEx, CopyMoveAndLiveCount)
{
    // Counts are taken relative to this value, in case other objects are alive.
    const int base = CacheProbe::live();
    {
        RegEx a("live-count");
        EXPECT_EQ(CacheProbe::live(), base + 1);
        RegEx b(a);
        EXPECT_EQ(CacheProbe::live(), base + 2);
        RegEx c(std::move(a));
        EXPECT_EQ(CacheProbe::live(), base + 3) << "the moved-from object still counts until destroyed";
        EXPECT_TRUE(c.match("xx live-count"));
        RegEx d("other");
        // Assignment changes which pattern d holds but creates no object, so a to e still add up
        // to 5 below.
        d = b;
        EXPECT_TRUE(d.match("live-count"));
        RegEx e("third");
        e = std::move(d);
        EXPECT_TRUE(e.match("live-count"));
        EXPECT_TRUE(d.match("third")) << "move assignment exchanges";
        EXPECT_EQ(CacheProbe::live(), base + 5);
    }
    // Each of the five, the moved-from a included, must have lowered the count exactly once.
    EXPECT_EQ(CacheProbe::live(), base);
}

TEST(RegEx, CleanupFreesTheCacheOnlyWithoutLiveObjects)
{
    ASSERT_EQ(CacheProbe::live(), 0) << "a RegEx outlives its test; this test needs none alive";
    {
        RegEx a("cleanup-one");
        RegEx b("cleanup-two");
        // Matching first gives this thread a match block for cleanup() to release.
        EXPECT_TRUE(a.match("cleanup-one"));
        // Two objects still point at compiled code, so the cache entries have to survive this
        // call.
        RegEx::cleanup();
        EXPECT_TRUE(CacheProbe::cached("cleanup-one", 0));
        EXPECT_TRUE(CacheProbe::cached("cleanup-two", 0));
        // The thread's match block is gone but comes back on the next match.
        EXPECT_TRUE(a.match("cleanup-one"));
        EXPECT_TRUE(b.match("cleanup-two"));
    }
    RegEx::cleanup();
    EXPECT_EQ(CacheProbe::entries(), 0u);
    // The cache fills again afterwards.
    RegEx again("cleanup-one");
    EXPECT_TRUE(again.match("a cleanup-one"));
    // Exactly one entry: the pattern just used is back and cleanup-two is not.
    EXPECT_EQ(CacheProbe::entries(), 1u);
}

TEST(RegEx, ConcurrentUseFromManyThreads)
{
    // Every thread builds its own RegEx objects for a shared set of
    // patterns, in its own order, and checks every answer: races in the
    // cache or a shared match block show up as wrong answers or crashes
    // (and as reports under ThreadSanitizer).
    struct Pattern {
        std::string text;
        RegEx::Flags flags;
    };
    std::vector<Pattern> patterns;
    // Even numbers get no flags and odd ones CASELESS. The ^ and the dash after the number keep
    // the pattern for item-1 from matching item-11.
    for (int i = 0; i < 40; ++i)
        patterns.push_back({"^item-" + std::to_string(i) + "-(\\d+)$", i % 2 ? RegEx::Flags(RegEx::CASELESS) : 0u});

    const int threads = 8;
    const int rounds = 300;
    std::atomic<int> failures{0};
    // Holds the threads back until all of them exist, so that their first compilations overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it. The rest is captured by reference and
        // outlives the threads through the joins below.
        pool.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            // An exception that leaves a thread function ends the whole process, so it is turned
            // into a test failure here.
            try {
                for (int round = 0; round < rounds; ++round) {
                    // 13 shares no factor with 40, so each thread meets all patterns within 40
                    // rounds. The 7 staggers the starts: thread 1 takes 7, 20, 33 and then 46 % 40
                    // = 6.
                    const std::size_t i = (static_cast<std::size_t>(t) * 7 + static_cast<std::size_t>(round) * 13)
                        % patterns.size();
                    RegEx r(patterns[i].text, patterns[i].flags);
                    // Unique to thread and round, since round stays below 100000. Groups taken
                    // from another thread's match would show a different number.
                    const std::string number = std::to_string(t * 100000 + round);
                    std::string good = "item-" + std::to_string(i) + "-" + number;
                    std::string upper = "ITEM-" + std::to_string(i) + "-" + number;
                    std::string other = "item-" + std::to_string((i + 1) % patterns.size()) + "-" + number;
                    bool ok = r.match(good) && !r.match(other) && r.match(upper) == (patterns[i].flags != 0);
                    auto m = r.matchGet(good);
                    ok = ok && m && m.size() == 2 && m[1] == number;
                    std::string replaced = good;
                    ok = ok && r.replace(replaced, "<$1>", false) == 1 && replaced == "<" + number + ">";
                    // Copying and destroying in each round moves the live count up and down from
                    // several threads at once.
                    RegEx copy(r);
                    ok = ok && copy.match(good);
                    if (!ok)
                        ++failures;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "thread " << t << ": " << e.what();
            }
        });
    }
    go = true;
    // Joining comes before failures is read and before the captured locals go out of scope.
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& p : patterns)
        EXPECT_TRUE(CacheProbe::cached(p.text.c_str(), p.flags)) << p.text;
}
