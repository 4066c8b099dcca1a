// Tracing is switched on for good once enabled, so the state before enable()
// is checked in an executable of its own that never enables it.
#include "libtessel/Util/ExceptionTracer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

TEST(ExceptionTracerDisabled, ThrowsPassButNothingIsRecorded)
{
    std::vector<int> v;
    bool caught = false;
    try {
        (void)v.at(1);
    } catch (const std::out_of_range&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    try {
        throw std::runtime_error("direct");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "direct");
    }
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), 0u);
    EXPECT_EQ(ExceptionTracer::getLastExceptionMsg(), "");
    EXPECT_TRUE(ExceptionTracer::getLastExceptionTrace().is_null());
}
