#pragma once
// A request-storage entry that runs a clean-up function when the storage
// drops it (the request or session ends).

#include "libtessel/Socket/Request.h"

#include <functional>

class GenericSessionCleanup : public RSStorage {
public:
    explicit GenericSessionCleanup(std::function<void()> fn) : _fn(std::move(fn)) {}
    GenericSessionCleanup(const GenericSessionCleanup&) = delete;
    GenericSessionCleanup& operator=(const GenericSessionCleanup&) = delete;
    // An exception from the function is logged and goes no further: it
    // would otherwise end the process from inside a destructor.
    ~GenericSessionCleanup() override;

private:
    std::function<void()> _fn;
};
