// Linked into every test program: at the end of the run the library's
// process-wide caches are released, so that a leak checker reports only what
// a test really lost.

#include "libtessel/Util/I18n.h"
#include "libtessel/Util/RegEx.h"

#include <gtest/gtest.h>

namespace {

class LibraryCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        RegEx::cleanup();
        I18n::cleanup();
    }
};

[[maybe_unused]] ::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new LibraryCleanup);

// The data objects keep their compiled rule patterns per thread, and the
// pattern cache is not freed while one of them lives: on the main thread
// they live until its thread-local objects are destroyed at exit, after the
// tear-down above. This one is made during static initialisation, before
// any of them, so it is destroyed after them and releases the cache then,
// still before the leak checker looks.
struct LateCleanup {
    bool armed = false;
    ~LateCleanup()
    {
        if (armed)
            RegEx::cleanup();
    }
};

thread_local LateCleanup tlsLateCleanup;

[[maybe_unused]] const bool g_lateCleanup = [] {
    tlsLateCleanup.armed = true;
    return true;
}();

} // namespace
