// An outside OAuth client against the running service: the real program as
// root with its state in a temporary directory, the administrator's
// password set the way an installation sets it, and Debian's authlib in the
// shared peer script driving registration, approval, exchange and refresh
// over loopback.

#include "ServiceFixture.h"

#include <nlohmann/json.hpp>

namespace {

using namespace servicetest;
using nlohmann::json;

const char kPassword[] = "a long test password";

TEST_F(ServiceTest, IndependentOAuthClientRunsTheFlowAgainstTheService)
{
    const std::string conf = writeConfig();
    auto start = qv({"-c", conf});
    ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
    auto pw = run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
    ASSERT_EQ(pw.status, 0) << pw.out;

    const std::string server = "http://127.0.0.1:" + std::to_string(httpPort);
    auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/oauth_client.py", server, "/quintovale", "admin",
                  kPassword});
    ASSERT_EQ(r.status, 0) << r.out << readFile(tmp / "quintovale.log");
    const json seen = json::parse(r.out.substr(r.out.rfind("\n{") + 1), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << r.out;
    EXPECT_EQ(seen["resource"], server + "/quintovale/mcp");
    EXPECT_EQ(seen["page_challenge"], "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(seen["use"][0], 200);
    EXPECT_EQ(seen["second_exchange"], json({400, "Invalid code (not found)"}));
    EXPECT_EQ(seen["old_refresh"], json({400, "Invalid refresh token (not found)"}));
    EXPECT_EQ(seen["after_replay"], 401);
    EXPECT_EQ(seen["refreshed"], true);
    EXPECT_EQ(seen["old_access"], 401);
    EXPECT_EQ(seen["new_access"], 200);
    EXPECT_EQ(seen["after_old_refresh"], 401);
    EXPECT_EQ(seen["plain"], json({400, "Invalid value for 'code_challenge_method'"}));
}

} // namespace
