#include "libtessel/Util/ExceptionTracer.h"

#include "libtessel/Util/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Written only during start-up, before other threads exist (see header).
bool g_enabled = false;
std::vector<std::string> g_ignore;

std::atomic<uint64_t> g_count{0};
std::atomic<void*> g_nextThrow{nullptr};

constexpr int kMaxFrames = 128;
// Where a frame in a given function is not found: the recording function and
// the hook itself.
constexpr int kSkipFrames = 2;
// The capture adds a frame or two of its own (a sanitizer intercepts
// backtrace()); the wanted frame is never further down than this.
constexpr int kSearchFrames = 8;

// The number of frames up to and including the first one inside the named
// (exported) function, or fallback when none of the first frames is.
int framesThrough(void* const* stack, int depth, const char* symbol, const void* function, int fallback)
{
    for (int i = 0; i < depth && i < kSearchFrames; ++i) {
        Dl_info info;
        if (::dladdr(stack[i], &info) == 0)
            continue;
        if ((function && info.dli_saddr == function) ||
            (symbol && info.dli_sname && std::strcmp(info.dli_sname, symbol) == 0))
            return i + 1;
    }
    return fallback;
}

struct ThreadRecord {
    std::string msg;
    nlohmann::json trace;
    ~ThreadRecord();
};

thread_local ThreadRecord tl_record;
// Throws from thread-local destructors that run after tl_record's own must
// not touch it any more.
thread_local bool tl_recordGone = false;
// A throw inside the recording (std::bad_alloc while building the record)
// re-enters the hook; it must go on unrecorded.
thread_local bool tl_inHook = false;

ThreadRecord::~ThreadRecord()
{
    tl_recordGone = true;
}

std::string typeName(const std::type_info* type)
{
    const char* mangled = type->name();
    if (*mangled == '*')
        ++mangled;
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        std::free(demangled);
        return mangled;
    }
    std::string name(demangled);
    std::free(demangled);
    return name;
}

bool isIgnored(const std::string& name)
{
    for (const auto& prefix : g_ignore)
        if (name.starts_with(prefix))
            return true;
    return false;
}

// The wrapper that std::throw_with_nested throws around an exception whose own
// throw was recorded already; recording it would replace the useful record.
bool isNestedWrapper(const std::string& name, void* object, const std::type_info* type)
{
    static constexpr std::string_view kWrapper = "std::_Nested_exception<";
    if (!name.starts_with(kWrapper))
        return false;
    void* adjusted = object;
    if (!typeid(std::nested_exception).__do_catch(type, &adjusted, 1))
        return false;
    return static_cast<std::nested_exception*>(adjusted)->nested_ptr() != nullptr;
}

std::string formatAddress(void* address)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%-10p", address);
    return buf;
}

void fillRecord(const std::string& name, void* const* stack, int depth)
{
    ThreadRecord& rec = tl_record;
    rec.msg = "Got exception: " + name;
    rec.trace["type"] = "exception";
    rec.trace["name"] = name;
    nlohmann::json& frames = rec.trace["stacktrace"];
    frames = nlohmann::json::array();

    // Everything up to the hook (__cxa_throw) is the recording's own.
    const int skip = framesThrough(stack, depth, "__cxa_throw", nullptr, kSkipFrames);
    // The same number of frames is kept whatever the capture added.
    depth = std::min(depth, skip + kMaxFrames - kSkipFrames);
    for (int i = skip; i < depth; ++i) {
        int frame = i - skip;
        ExceptionTracer::stackInfo_st info;
        info.address = stack[i];
        char line[64];
        nlohmann::json entry = nlohmann::json::object();
        if (ExceptionTracer::getStackAddress(&info)) {
            std::snprintf(line, sizeof line, "\n  [%2i] %-10p ", frame, info.relativeAddress);
            rec.msg += line;
            rec.msg += info.module;
            entry["addr"] = formatAddress(info.relativeAddress);
            entry["module"] = info.module;
        } else {
            std::snprintf(line, sizeof line, "\n  [%2i] %-10p", frame, info.address);
            rec.msg += line;
            entry["addr"] = formatAddress(info.address);
        }
        frames.push_back(std::move(entry));
    }
}

// Not inlined, and the only frame between the hook and the stack capture.
__attribute__((noinline)) void handle_exception(void* object, std::type_info* type)
{
    if (tl_inHook || tl_recordGone)
        return;
    tl_inHook = true;
    try {
        std::string name = typeName(type);
        if (!isIgnored(name) && !isNestedWrapper(name, object, type)) {
            g_count.fetch_add(1, std::memory_order_relaxed);
            void* stack[kMaxFrames + kSearchFrames];
            int depth = ::backtrace(stack, kMaxFrames + kSearchFrames);
            fillRecord(name, stack, depth);
        }
    } catch (...) {
        // Out of memory while recording: the record stays incomplete, the
        // original throw goes on regardless.
    }
    tl_inHook = false;
}

using throw_fn = void (*)(void*, std::type_info*, void (*)(void*));

throw_fn nextThrow()
{
    void* fn = g_nextThrow.load(std::memory_order_acquire);
    if (!fn) {
        fn = ::dlsym(RTLD_NEXT, "__cxa_throw");
        if (fn)
            g_nextThrow.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<throw_fn>(fn);
}

} // namespace

// Defined where <cxxabi.h> declares it: the compiler's own built-in
// declaration at global scope takes the type as void*.
namespace __cxxabiv1 {
extern "C" __attribute__((visibility("default"), noreturn)) void __cxa_throw(
    void* object, std::type_info* type, void (*destructor)(void*))
{
    if (g_enabled)
        handle_exception(object, type);
    throw_fn next = nextThrow();
    if (!next)
        std::terminate();
    next(object, type, destructor);
    // The runtime's throw never returns; this keeps the promise if it did.
    std::terminate();
}
} // namespace __cxxabiv1

void ExceptionTracer::enable()
{
    g_enabled = true;
}

void ExceptionTracer::ignore(std::string prefix)
{
    for (const auto& p : g_ignore)
        if (p == prefix)
            return;
    g_ignore.push_back(std::move(prefix));
}

uint64_t ExceptionTracer::getExceptionCount()
{
    return g_count.load(std::memory_order_relaxed);
}

const std::string& ExceptionTracer::getLastExceptionMsg()
{
    return tl_record.msg;
}

const nlohmann::json& ExceptionTracer::getLastExceptionTrace()
{
    return tl_record.trace;
}

bool ExceptionTracer::logNested(const std::exception& e)
{
    auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    if (!nested || !nested->nested_ptr())
        return false;
    // A stored exception re-raised does not pass the hook: the thread's
    // record still belongs to the innermost throw.
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
        Log::log(Log::EMERG, 0, nullptr, 0, std::string("- because of: ") + inner.what());
        if (!logNested(inner) && !tl_record.msg.empty())
            Log::log(Log::EMERG, 0, nullptr, 0, tl_record.msg);
    } catch (...) {
        Log::log(Log::EMERG, 0, nullptr, 0, "- because of: unknown exception type");
    }
    return true;
}

int ExceptionTracer::_getStackAddress_callback(struct dl_phdr_info* info, size_t, void* data)
{
    auto* si = static_cast<stackInfo_st*>(data);
    auto address = reinterpret_cast<uintptr_t>(si->address);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || ph.p_memsz == 0)
            continue;
        uintptr_t first = info->dlpi_addr + ph.p_vaddr;
        uintptr_t last = first + ph.p_memsz - 1;
        if (address >= first && address <= last) {
            si->relativeAddress = reinterpret_cast<void*>(address - info->dlpi_addr);
            si->module = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

bool ExceptionTracer::getStackAddress(stackInfo_st* info)
{
    return ::dl_iterate_phdr(_getStackAddress_callback, info) != 0;
}

__attribute__((noinline)) std::string ExceptionTracer::getCaller(unsigned char depth)
{
    // Counted from the frame in this function (a sanitizer's backtrace()
    // adds a frame in front of it): 1 is its caller, 2 the caller's caller
    // (depth 0).
    void* stack[256 + kSearchFrames];
    int got = ::backtrace(stack, 256 + kSearchFrames);
    const int self = framesThrough(stack, got, nullptr, reinterpret_cast<const void*>(&ExceptionTracer::getCaller), 1) - 1;
    int n = self + (depth + 2) % 256;
    if (got < n + 1)
        return "unknown";
    stackInfo_st info;
    info.address = stack[n];
    char buf[32];
    if (!getStackAddress(&info)) {
        std::snprintf(buf, sizeof buf, "%p", info.address);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%p", info.relativeAddress);
    std::string out(buf);
    if (info.module && *info.module)
        out.append(" (").append(info.module).append(")");
    return out;
}
