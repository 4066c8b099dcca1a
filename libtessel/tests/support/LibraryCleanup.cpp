// Linked into every test program: at the end of the run the library's
// process-wide caches are released, so that a leak checker reports only what
// a test really lost.

#include "libtessel/Util/RegEx.h"

#include <gtest/gtest.h>

namespace {

class LibraryCleanup : public ::testing::Environment {
public:
    void TearDown() override { RegEx::cleanup(); }
};

[[maybe_unused]] ::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new LibraryCleanup);

} // namespace
