// The road of an SSH key through the real programs: an API client adds,
// replaces and removes a key of a web space whose system user the panel
// host's own agent made for real; Debian's sshd on loopback, reading that
// user's authorized_keys, decides whether the key logs in.

#include "WebRoadFixture.h"

namespace sshkeyroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

TEST_F(WebRoad, AKeyGivenThroughTheApiIsWhatLogsInToTheWebSpace)
{
    startPanel();
    const std::string name = uniqueName("wk");
    json made = makeOwnWebContract(name, {{"shell", "shell"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    svc.startSshd(name);

    testsupport::TempDir keys("qvsshroad");
    const std::string key = keys.file("id");
    ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "road@example.net", "-f", key}).status, 0);
    std::string pub = readFile(key + ".pub");
    auto ssh = [&] {
        return run({"/usr/bin/ssh", "-F", "/dev/null", "-i", key, "-p", std::to_string(svc.sshdPort()), "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
            "IdentitiesOnly=yes", "-o", "ConnectTimeout=30", "-o", "LogLevel=ERROR", name + "@127.0.0.1", "id -un"});
    };
    EXPECT_NE(ssh().status, 0);
    EXPECT_EQ(api("GET", "/webspace/" + name + "/ssh")["status"], 204);

    // As ssh-keygen wrote it, newline and all.
    json added = api("POST", "/webspace/" + name + "/ssh", {{"key", pub}, {"comment", "road"}});
    EXPECT_EQ(added["status"], 204) << added.dump() << log();
    auto in = ssh();
    EXPECT_EQ(in.status, 0) << in.out << svc.sshdLog();
    EXPECT_EQ(in.out, name + "\n");

    json listed = api("GET", "/webspace/" + name + "/ssh");
    ASSERT_EQ(listed["status"], 200) << listed.dump();
    ASSERT_EQ(listed["body"]["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["body"]["data"][0]["comment"], "road");
    const std::string ident = listed["body"]["data"][0]["identifier"];

    json changed = api("PATCH", "/webspace/" + name + "/ssh/" + ident,
        {{"key", pub}, {"comment", "road"}, {"options", {{"command", "/bin/echo kept to one command"}}}});
    EXPECT_EQ(changed["status"], 204) << changed.dump() << log();
    in = ssh();
    EXPECT_EQ(in.out, "kept to one command\n") << svc.sshdLog();

    // The old identifier names nothing any more.
    EXPECT_EQ(api("DELETE", "/webspace/" + name + "/ssh/" + ident)["status"], 404);
    listed = api("GET", "/webspace/" + name + "/ssh");
    ASSERT_EQ(listed["body"]["data"].size(), 1u) << listed.dump();
    const std::string edited = listed["body"]["data"][0]["identifier"];
    EXPECT_EQ(api("DELETE", "/webspace/" + name + "/ssh/" + edited)["status"], 204);
    in = ssh();
    EXPECT_NE(in.status, 0) << in.out;
    EXPECT_EQ(api("GET", "/webspace/" + name + "/ssh")["status"], 204);
}

} // namespace

} // namespace sshkeyroad_test
