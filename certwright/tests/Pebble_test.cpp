// The account commands against Debian's pebble, a real RFC 8555 server
// (which also rejects 5 % of good nonces, so the retry loop runs for real).

#include "CertwrightTest.h"

#include <gtest/gtest.h>

using cwtest::json;
using cwtest::runCommand;

namespace {

class CertwrightPebble : public cwtest::PeerTest {
protected:
    json request(json extra = json::object())
    {
        extra["configuration"]["directory"] = cwtest::stateOf("PEBBLE_DIRECTORY");
        return extra;
    }
};

TEST_F(CertwrightPebble, RegisterReadsTheDirectory)
{
    auto r = runCommand("register", request());
    ASSERT_EQ(r.doc["success"], true) << r.out;
    EXPECT_FALSE(r.doc["inputs"]["newAccount"]["tos"].get<std::string>().empty());
    EXPECT_FALSE(r.doc["inputs"]["newAccount"]["params"].contains("eab-hmac"));
    ASSERT_TRUE(r.doc.contains("cache"));
    const json& dir = r.doc["cache"]["directory"][cwtest::stateOf("PEBBLE_DIRECTORY")]["dir"];
    EXPECT_FALSE(dir["newNonce"].get<std::string>().empty());
    EXPECT_FALSE(dir["newOrder"].get<std::string>().empty());
}

TEST_F(CertwrightPebble, AccountLifecycle)
{
    // Several accounts, so that pebble's nonce rejections are met on the way.
    json account;
    for (int i = 0; i < 5; ++i) {
        auto created = runCommand("createAccount",
                                  request(json{{"contact", {"ops" + std::to_string(i) + "@example.org"}},
                                               {"termsOfServiceAgreed", true}}));
        ASSERT_EQ(created.doc["success"], true) << created.out;
        account = created.doc["account"];
        EXPECT_EQ(account["contact"], json({"mailto:ops" + std::to_string(i) + "@example.org"}));
        EXPECT_NE(account["url"].get<std::string>().find("https://127.0.0.1:"), std::string::npos);
    }

    auto loaded = runCommand("loadAccount", request(json{{"account", account}}));
    ASSERT_EQ(loaded.doc["success"], true) << loaded.out;
    EXPECT_EQ(loaded.doc["account"]["url"], account["url"]);

    auto edited = runCommand("editAccount", request(json{{"account", account}, {"contact", {"mailto:new@example.org"}}}));
    ASSERT_EQ(edited.doc["success"], true) << edited.out;
    EXPECT_EQ(edited.doc["account"]["contact"], json({"mailto:new@example.org"}));

    auto gone = runCommand("deactivateAccount", request(json{{"account", edited.doc["account"]}}));
    ASSERT_EQ(gone.doc["success"], true) << gone.out;

    auto after = runCommand("editAccount", request(json{{"account", gone.doc["account"]}, {"contact", {"mailto:x@example.org"}}}));
    EXPECT_EQ(after.doc["success"], false) << after.out;
    EXPECT_EQ(after.doc["final"], true);
    EXPECT_TRUE(after.doc.contains("veviError"));
}

TEST_F(CertwrightPebble, UnknownAccountIsNotFound)
{
    // A key pebble has never seen.
    auto elsewhere = runCommand("createAccount", json{{"configuration", {{"directory", cwtest::scenario().directory}}}});
    ASSERT_EQ(elsewhere.doc["success"], true) << elsewhere.out;
    auto r = runCommand("loadAccount", request(json{{"account", elsewhere.doc["account"]}}));
    EXPECT_EQ(r.doc["success"], false) << r.out;
    EXPECT_EQ(r.doc["veviError"]["type"], "urn:ietf:params:acme:error:accountDoesNotExist");
}

} // namespace
