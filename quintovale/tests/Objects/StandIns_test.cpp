// The panel server's stand-ins whose callers go on (start-up steps,
// timers): each says once in the process that its work
// is not part of this build, and is silent after that.

#include "TestSupport.h"


#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace standins_test {

namespace {

TEST(StandIns, EachSaysOnceThatItsWorkIsNotPartOfThisBuild)
{
    testsupport::TempDir dir{"qvstandins"};
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> conn(driver.connect("", dir.file("panel.db").c_str(), "", "", "create"));
    struct Case {
        const char* says;
        std::function<void()> run;
    } cases[] = {
    };
    testsupport::CaptureChannel log(Log::DEBUG);
    for (const auto& c : cases) {
        c.run();
        c.run();
    }
    for (const auto& c : cases) {
        const std::string line = std::string(c.says) + ": not part of this build";
        size_t said = 0;
        for (const auto& [level, text] : log.got)
            if (text == line) {
                ++said;
                EXPECT_EQ(level, Log::INFO) << line;
            }
        EXPECT_EQ(said, 1u) << line;
    }
}

} // namespace

} // namespace standins_test
