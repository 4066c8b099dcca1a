/*
 * Checks what ExceptionTracer does with exceptions at the moment they are thrown: whether it
 * counts and records them, which type name and frames a record holds, and how logNested prints a
 * chain of causes. The fixture turns tracing on, then its cases throw, catch and read the last
 * message and its JSON trace on the same thread, because records are kept per thread. Counts are
 * compared with a value read just before the throw, since other cases in the process may have
 * raised the counter already. The remaining cases look up callers and module addresses without
 * throwing, and the last one covers Error.
 */
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Error.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cxxabi.h>
#include <dlfcn.h>
#include <functional>
#include <link.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

// Stand-ins for the control-flow families that programs put on the ignore
// list: only the type names matter.
namespace Http {
// Its full name starts with the ignored prefix "Http::", so the tracer must skip it.
struct exception : std::exception {};
}
// Shares the letters "Http" but not the "::", so it must still be recorded.
struct HttpError : std::exception {};

namespace {

struct LocalType {};

// A type_info whose name the demangler rejects; thrown through the ABI by
// hand, as no throw expression can produce one.
class BogusType : public std::type_info {
public:
    // The type_info constructor that takes a name is protected, so a derived class is needed to
    // choose the name.
    explicit BogusType(const char* name) : std::type_info(name) {}
};

// Collects log output for comparison. LogNested only constructs one before logging, so
// construction is enough for messages to reach it.
class CaptureChannel : public LogChannel {
public:
    CaptureChannel() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        levels.push_back(level);
        lines.push_back(text);
    }
    // Filled in step with lines: levels[i] belongs to lines[i].
    std::vector<Log::level_t> levels;
    std::vector<std::string> lines;
};

class ExceptionTracerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each case may run in a process of its own; both calls are
        // idempotent.
        ExceptionTracer::ignore("Http::");
        ExceptionTracer::enable();
    }
};

// Swallows whatever the callable throws, of any type, so that the caller can go on to read this
// thread's record.
template <typename F>
void throwAndCatch(F&& thrower)
{
    try {
        thrower();
    } catch (...) {
    }
}

// Must not be inlined: the frame test expects frame 0 to be a function of this executable, and
// Lookups takes this function's address.
[[gnu::noinline]] void throwRuntime(const char* what)
{
    throw std::runtime_error(what);
}

// Throws E from a known depth: levels counts the calls below the first, so 5 gives 6 frames of
// this function and 40 gives 41. The thread test relies on that difference.
template <typename E = std::runtime_error>
[[gnu::noinline]] void recurseThenThrow(int levels, const char* what)
{
    if (levels == 0)
        throw E(what);
    recurseThenThrow<E>(levels - 1, what);
    // Keeps the recursion a real call per level.
    asm volatile("");
}

// A closing newline adds no empty element: "a\nb\n" gives two lines. Empty text gives an empty
// vector, on which the callers' at(0) throws.
std::vector<std::string> splitLines(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

// Formats one int. "%2i" pads to two columns but never cuts: 3 becomes " 3" and 125 stays "125".
// The result must fit 15 characters, or snprintf truncates it.
std::string fmt(const char* format, int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

} // namespace

TEST_F(ExceptionTracerTest, StandardLibraryThrowPassesTheHook)
{
    uint64_t before = ExceptionTracer::getExceptionCount();
    std::vector<int> v(3);
    try {
        (void)v.at(7);
        FAIL() << "vector::at did not throw";
    } catch (const std::out_of_range&) {
    }
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 1);
    EXPECT_EQ(splitLines(ExceptionTracer::getLastExceptionMsg()).at(0), "Got exception: std::out_of_range");
    const nlohmann::json& trace = ExceptionTracer::getLastExceptionTrace();
    EXPECT_EQ(trace.at("type"), "exception");
    EXPECT_EQ(trace.at("name"), "std::out_of_range");
    // The throw site itself lies inside the runtime library, whose internal
    // call reached the hook.
    ASSERT_FALSE(trace.at("stacktrace").empty());
    EXPECT_NE(trace["stacktrace"][0].at("module").get<std::string>().find("libstdc++.so"), std::string::npos)
        << trace.dump();
}

// The dynamic linker searches modules in load order; the hook only wins if
// libtessel is loaded ahead of the C++ runtime.
TEST_F(ExceptionTracerTest, LibraryLoadsBeforeRuntime)
{
    std::vector<std::string> modules;
    // The callback is passed as a plain C function pointer, so the lambda can capture nothing and
    // gets the vector through the data argument. Returning 0 continues the walk; any other value
    // would end it.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &modules);
    // Gives the position in load order of the first module whose path contains the text, or -1.
    auto find = [&](const char* part) {
        for (size_t i = 0; i < modules.size(); ++i)
            if (modules[i].find(part) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    long tessel = find("libtessel.so");
    long runtime = find("libstdc++.so");
    // Both must be found before they are compared: a missing libtessel would give -1, which is
    // less than any index and would pass the order check.
    ASSERT_GE(tessel, 0);
    ASSERT_GE(runtime, 0);
    EXPECT_LT(tessel, runtime);
}

TEST_F(ExceptionTracerTest, MessageAndTraceDescribeTheSameFrames)
{
    throwAndCatch([] { throwRuntime("frames"); });
    std::vector<std::string> lines = splitLines(ExceptionTracer::getLastExceptionMsg());
    const nlohmann::json& frames = ExceptionTracer::getLastExceptionTrace().at("stacktrace");
    ASSERT_EQ(lines.at(0), "Got exception: std::runtime_error");
    // One header line, then exactly one line per frame.
    ASSERT_EQ(lines.size(), frames.size() + 1);
    ASSERT_GE(frames.size(), 3u);

    std::regex addr("^0x[0-9a-f]+ *$");
    for (size_t i = 0; i < frames.size(); ++i) {
        const nlohmann::json& f = frames[i];
        std::string a = f.at("addr");
        // Length of the address without its padding.
        EXPECT_TRUE(std::regex_match(a, addr)) << a;
        // Left-aligned in ten columns: padding only where the digits are short.
        size_t digits = a.find(' ') == std::string::npos ? a.size() : a.find(' ');
        // For example "0x1234" has 6 characters and is padded to 10, while a 14-character address
        // stays at 14.
        EXPECT_EQ(a.size(), std::max<size_t>(10, digits)) << a;

        // Rebuilds the text line from the JSON frame: frame 3 at 0x1234 gives "  [ 3] 0x1234    ".
        // A known module follows after one more space, even when its name is empty, so frames of
        // this executable end in that extra space.
        std::string expected = "  [" + fmt("%2i", static_cast<int>(i)) + "] " + a;
        if (f.contains("module"))
            expected += " " + f["module"].get<std::string>();
        EXPECT_EQ(lines[i + 1], expected);
    }
    // Frame 0 is the throwing function of this executable: module known,
    // with the loader's empty name.
    ASSERT_TRUE(frames[0].contains("module"));
    EXPECT_EQ(frames[0]["module"], "");
}

TEST_F(ExceptionTracerTest, DeepStackIsCutAfter126Frames)
{
    // 200 levels make 201 frames of the recursion alone, well past the limit of 126.
    throwAndCatch([] { recurseThenThrow(200, "deep"); });
    std::vector<std::string> lines = splitLines(ExceptionTracer::getLastExceptionMsg());
    EXPECT_EQ(ExceptionTracer::getLastExceptionTrace().at("stacktrace").size(), 126u);
    // The header plus 126 frames, numbered 0 to 125.
    ASSERT_EQ(lines.size(), 127u);
    EXPECT_EQ(lines.back().substr(0, 8), "  [125] ");
}

TEST_F(ExceptionTracerTest, RecordedTypeNames)
{
    struct Case {
        const char* description;
        std::function<void()> thrower;
        const char* name;
    };
    // Static, so that the captureless lambda in the table can name it.
    static BogusType bogus("*Zz bogus");
    const Case cases[] = {
        {"standard exception", [] { throw std::invalid_argument("x"); }, "std::invalid_argument"},
        {"fundamental type", [] { throw 42; }, "int"},
        {"pointer", [] { throw "text"; }, "char const*"},
        {"internal linkage, mangled name starts with *", [] { throw LocalType(); }, "(anonymous namespace)::LocalType"},
        {"ignore prefix is not a substring match", [] { throw HttpError(); }, "HttpError"},
        {"demangler fails: mangled name less *",
            [] {
                // Does by hand what a throw expression does. The int is never written, which is
                // fine because catch (...) does not read it, and the null destructor means there
                // is nothing to run when the object is freed.
                void* obj = abi::__cxa_allocate_exception(sizeof(int));
                abi::__cxa_throw(obj, &bogus, nullptr);
            },
            "Zz bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        uint64_t before = ExceptionTracer::getExceptionCount();
        throwAndCatch(c.thrower);
        EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 1);
        EXPECT_EQ(ExceptionTracer::getLastExceptionTrace().at("name"), c.name);
        EXPECT_EQ(splitLines(ExceptionTracer::getLastExceptionMsg()).at(0), std::string("Got exception: ") + c.name);
    }
}

TEST_F(ExceptionTracerTest, IgnoredPrefixIsNeitherCountedNorRecorded)
{
    // Puts a known record in place first, so that an ignored throw that overwrote or cleared it
    // would show.
    throwAndCatch([] { throwRuntime("kept"); });
    std::string msg = ExceptionTracer::getLastExceptionMsg();
    // A copy, not a reference: a reference could change along with the record and would then
    // compare equal to itself.
    nlohmann::json trace = ExceptionTracer::getLastExceptionTrace();
    uint64_t before = ExceptionTracer::getExceptionCount();

    bool caught = false;
    try {
        throw Http::exception();
    } catch (const Http::exception&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), before);
    EXPECT_EQ(ExceptionTracer::getLastExceptionMsg(), msg);
    EXPECT_EQ(ExceptionTracer::getLastExceptionTrace(), trace);
}

TEST_F(ExceptionTracerTest, NestedWrapperKeepsTheInnerRecord)
{
    // Two throws follow but only the first counts. The wrapper is thrown while its cause is being
    // handled, and recording it would replace the stack of the real origin.
    uint64_t before = ExceptionTracer::getExceptionCount();
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (const std::logic_error&) {
    }
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 1);
    EXPECT_EQ(ExceptionTracer::getLastExceptionTrace().at("name"), "std::runtime_error");
}

TEST_F(ExceptionTracerTest, NestedWrapperWithoutCauseIsRecorded)
{
    // Outside a handler the wrapper holds nothing: it is the only record of
    // this failure.
    uint64_t before = ExceptionTracer::getExceptionCount();
    throwAndCatch([] { std::throw_with_nested(std::logic_error("alone")); });
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 1);
    // The wrapper's name is an internal one of libstdc++; another C++ runtime would name it
    // differently.
    EXPECT_EQ(ExceptionTracer::getLastExceptionTrace().at("name"), "std::_Nested_exception<std::logic_error>");
}

TEST_F(ExceptionTracerTest, LogNested)
{
    // Placeholder for the record text, which holds addresses that a fixed table cannot spell out.
    // It is swapped for the real message before the comparison.
    const std::string kRecord = "<record>";
    struct Case {
        const char* description;
        std::function<void()> thrower;
        // Expected return value of logNested: true if the exception carries a nested cause.
        bool result;
        std::vector<std::string> lines; // kRecord: the thread's last message
    };
    // Causes are expected from the outside in, without the text of the caught exception itself:
    // "third" is never printed. The stack record follows once, after the innermost cause, but is
    // absent when that cause is no std::exception.
    const Case cases[] = {
        {"no nested cause", [] { throw std::runtime_error("plain"); }, false, {}},
        {"one cause",
            [] {
                try {
                    throw std::runtime_error("inner");
                } catch (...) {
                    std::throw_with_nested(std::logic_error("outer"));
                }
            },
            true, {"- because of: inner", kRecord}},
        {"chain of three: the innermost stack once",
            [] {
                try {
                    try {
                        throw std::runtime_error("first");
                    } catch (...) {
                        std::throw_with_nested(std::logic_error("second"));
                    }
                } catch (...) {
                    std::throw_with_nested(std::logic_error("third"));
                }
            },
            true, {"- because of: second", "- because of: first", kRecord}},
        {"cause that is no std::exception",
            [] {
                try {
                    throw 7;
                } catch (...) {
                    std::throw_with_nested(std::logic_error("outer"));
                }
            },
            true, {"- because of: unknown exception type"}},
        {"database cause without text",
            [] {
                try {
                    throw DB::DBException(nullptr, nullptr);
                } catch (...) {
                    std::throw_with_nested(std::logic_error("outer"));
                }
            },
            true, {"- because of: ", kRecord}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            c.thrower();
            FAIL() << "nothing thrown";
        } catch (const std::exception& e) {
            // Taken before logNested runs, both to fill in the placeholder and to show afterwards
            // that the record did not change.
            std::string record = ExceptionTracer::getLastExceptionMsg();
            // New for each case, so its lines start out empty.
            CaptureChannel ch;
            EXPECT_EQ(ExceptionTracer::logNested(e), c.result);
            std::vector<std::string> expected = c.lines;
            for (auto& l : expected)
                if (l == kRecord)
                    l = record;
            EXPECT_EQ(ch.lines, expected);
            for (auto level : ch.levels)
                EXPECT_EQ(level, Log::EMERG);
            // Re-raising the stored causes recorded nothing new.
            EXPECT_EQ(ExceptionTracer::getLastExceptionMsg(), record);
        }
    }
}

TEST_F(ExceptionTracerTest, ThreadsKeepTheirOwnRecords)
{
    constexpr int kRounds = 200;
    constexpr int kShallow = 5;
    constexpr int kDeep = 40;
    // Releases both threads together at the start of each round, so that their throws overlap.
    std::barrier sync(2);
    // Each worker writes only its own slot of the two arrays, and the slots are read after both
    // joins, so no lock is needed.
    size_t frames[2] = {0, 0};
    std::string failures[2];

    auto worker = [&](int idx, const char* name, std::function<void()> thrower) {
        for (int r = 0; r < kRounds; ++r) {
            sync.arrive_and_wait();
            throwAndCatch(thrower);
            const nlohmann::json& t = ExceptionTracer::getLastExceptionTrace();
            size_t n = t.at("stacktrace").size();
            // The first round sets the frame count that the later rounds must repeat. A record
            // mixed with the other thread's would differ in name, in depth, or between message and
            // trace.
            if (r == 0)
                frames[idx] = n;
            if (t.at("name") != name || n != frames[idx]
                || splitLines(ExceptionTracer::getLastExceptionMsg()).size() != n + 1) {
                failures[idx] = "round " + std::to_string(r) + ": " + t.dump();
                return;
            }
        }
    };
    std::thread a(worker, 0, "std::runtime_error", [] { recurseThenThrow<std::runtime_error>(kShallow, "a"); });
    std::thread b(worker, 1, "std::range_error", [] { recurseThenThrow<std::range_error>(kDeep, "b"); });
    a.join();
    b.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    // Same frames below the recursion: the records differ by its depth alone.
    EXPECT_EQ(frames[1] - frames[0], static_cast<size_t>(kDeep - kShallow));
}

namespace {

// Holds two views of the same call, taken in one activation: the tracer's text and the return
// address given by the compiler.
struct CallerProbe {
    std::string caller;
    void* returnAddress;
};

// Must stay a real call. Both getCaller(0) and the return address refer to the code that called
// this function; if it were inlined, they would refer to a function further out.
[[gnu::noinline]] CallerProbe probeCaller(unsigned char depth)
{
    CallerProbe p;
    p.caller = ExceptionTracer::getCaller(depth);
    p.returnAddress = __builtin_return_address(0);
    return p;
}

} // namespace

TEST(ExceptionTracerCaller, DepthZeroNamesTheCallersCaller)
{
    CallerProbe p = probeCaller(0);
    ExceptionTracer::stackInfo_st info;
    // getStackAddress reads address and fills in the module and the offset within it. Printing
    // that offset with %p must give the same text as getCaller.
    info.address = p.returnAddress;
    ASSERT_TRUE(ExceptionTracer::getStackAddress(&info));
    char expected[32];
    std::snprintf(expected, sizeof expected, "%p", info.relativeAddress);
    // This executable's loader name is empty: no module in parentheses.
    EXPECT_EQ(p.caller, expected);
}

TEST(ExceptionTracerCaller, BeyondTheStackIsUnknown)
{
    // 250 still fits the unsigned char parameter but is deeper than the stack of a test.
    EXPECT_EQ(probeCaller(250).caller, "unknown");
}

namespace {

// qsort hands no user data to its comparator, so the result leaves through a global. Each
// comparison overwrites it.
std::string g_callerSeenByComparator;

[[gnu::noinline]] int compareInts(const void* x, const void* y)
{
    g_callerSeenByComparator = ExceptionTracer::getCaller(0);
    return *static_cast<const int*>(x) - *static_cast<const int*>(y);
}

} // namespace

TEST(ExceptionTracerCaller, LibraryModuleIsNamed)
{
    // The C library's sort calls the comparator: its caller lies in libc.
    int items[2] = {2, 1};
    qsort(items, 2, sizeof(int), compareInts);
    std::smatch m;
    // A reference to the global, not a temporary: the match results point into this string and
    // need it to stay alive.
    const std::string& caller = g_callerSeenByComparator;
    ASSERT_TRUE(std::regex_match(caller, m, std::regex(R"(^0x[0-9a-f]+ \((.*)\)$)"))) << caller;
    EXPECT_NE(m[1].str().find("libc.so"), std::string::npos) << caller;
}

TEST(ExceptionTracerStackAddress, Lookups)
{
    Dl_info dl;
    auto libFn = reinterpret_cast<void*>(&ExceptionTracer::enable);
    // dladdr returns 0 on failure, unlike most C calls. It supplies the load base independently of
    // the tracer.
    ASSERT_NE(dladdr(libFn, &dl), 0);

    ExceptionTracer::stackInfo_st lib;
    lib.address = libFn;
    ASSERT_TRUE(ExceptionTracer::getStackAddress(&lib));
    // The offset is the address less the load base: a function at 0x7f0000003500 in a module
    // loaded at 0x7f0000001000 gives 0x2500.
    EXPECT_EQ(lib.relativeAddress,
        reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(libFn) - reinterpret_cast<uintptr_t>(dl.dli_fbase)));
    EXPECT_NE(std::string(lib.module).find("libtessel.so"), std::string::npos);

    ExceptionTracer::stackInfo_st exe;
    exe.address = reinterpret_cast<void*>(&throwRuntime);
    ASSERT_TRUE(ExceptionTracer::getStackAddress(&exe));
    EXPECT_STREQ(exe.module, "");

    // Data, not code: no executable segment holds it, outputs stay.
    static int data = 0;
    ExceptionTracer::stackInfo_st none;
    none.address = &data;
    // Marker values, so that a failed lookup that still wrote to its outputs would be noticed.
    none.relativeAddress = reinterpret_cast<void*>(0x1234);
    none.module = "untouched";
    EXPECT_FALSE(ExceptionTracer::getStackAddress(&none));
    EXPECT_EQ(none.relativeAddress, reinterpret_cast<void*>(0x1234));
    EXPECT_STREQ(none.module, "untouched");
}

TEST(Error, KeepsTheLastFailureText)
{
    // Derives from Error because the failure text is set from within, through _error.
    struct PidLike : Error {
        bool fail(const char* why)
        {
            _error = why;
            return false;
        }
    };
    PidLike p;
    EXPECT_EQ(p.getError(), "");
    p.fail("first");
    EXPECT_FALSE(p.fail("second"));
    // Changing the caller's string must not reach the stored text, which still holds the second
    // failure and nothing of the first.
    std::string copy = p.getError();
    copy += " changed";
    EXPECT_EQ(p.getError(), "second");
}
