#pragma once
// Per-thread record of the last thrown exception.
//
// The library defines the runtime's throw entry point itself, so every throw
// of the process (the standard library's included) passes here before it
// travels on. Once enable() has been called the type and the call stack of
// each throw site are kept for the throwing thread; catch sites log them.
//
// enable() and ignore() are meant for the start of main, before any other
// thread exists: afterwards both are read without a lock. Everything else is
// safe on any thread. Recording never logs and takes no lock of Log, so a
// throw inside a log channel cannot deadlock.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json_fwd.hpp>

class ExceptionTracer {
public:
    struct stackInfo_st {
        void* address = nullptr;         // code address to look up
        void* relativeAddress = nullptr; // address less the load address of its module
        const char* module = nullptr;    // loader's path of the module; "" for the executable
    };

    static void enable();
    // Adds a type-name prefix whose throws are neither counted nor recorded:
    // for exception families that are ordinary control flow.
    static void ignore(std::string prefix);

    static uint64_t getExceptionCount();
    // "Got exception: <type>" followed by one line per stack frame.
    static const std::string& getLastExceptionMsg();
    // {"type": "exception", "name": ..., "stacktrace": [{"addr": ..., "module": ...}, ...]}
    static const nlohmann::json& getLastExceptionTrace();

    // Logs "- because of: ..." for each nested cause of e and the recorded
    // stack of the innermost one. False when e carries no nested cause.
    static bool logNested(const std::exception& e);

    // A code location up the calling thread's stack: depth 0 names the caller
    // of the function that calls getCaller. "unknown" past the stack's end.
    static std::string getCaller(unsigned char depth);

    // Fills relativeAddress and module for info->address; false (outputs
    // untouched) when no loaded module holds the address.
    static bool getStackAddress(stackInfo_st* info);

private:
    ExceptionTracer() = delete;
    static int _getStackAddress_callback(struct dl_phdr_info* info, size_t size, void* data);
};
