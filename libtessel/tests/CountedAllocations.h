// The global allocation functions replaced by ones that count, on the
// threads that ask for it, what they allocate. The replacement is the whole
// program's: for a test program of its own, and included by one of its
// files only.
#pragma once

#include <cstdlib>
#include <new>

namespace countedallocations {

// Trivially initialised, so the allocator may read them before anything
// else of the thread exists; per thread, so that another test runner thread
// or a library's helper thread does not blur the figure of the thread that
// counts.
inline thread_local bool counting = false;
inline thread_local unsigned long count = 0;

} // namespace countedallocations

void* operator new(std::size_t size)
{
    if (countedallocations::counting)
        ++countedallocations::count;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (countedallocations::counting)
        ++countedallocations::count;
    return std::malloc(size ? size : 1);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
