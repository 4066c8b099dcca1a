// A cron job made through REST reaches the panel host's own agent, whose Lua
// scripts write the web space user's crontab for real, and Debian's cron,
// started by the test on that crontab, runs the job as that user. A command
// that would smuggle a second crontab line, or that cron would cut or not
// read, is refused before it is stored; a field cron would not read never
// reaches the file, so the account's other jobs go on running.

#include "WebRoadFixture.h"

#include <pwd.h>
#include <sys/stat.h>

namespace webcronroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

json everyMinute(const std::string& cmd, bool active = true)
{
    return {{"active", active}, {"min", "*"}, {"hour", "*"}, {"day", "*"}, {"month", "*"}, {"dow", "*"},
            {"cmd", cmd}, {"description", "road"}};
}

TEST_F(WebRoad, ACronJobRunsAsTheWebSpacesUserUnderTheRealCron)
{
    startPanel();
    const std::string name = uniqueName("wc");
    json made = makeOwnWebContract(name, {{"cronjobs", 5}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    const std::string marker = home + "/cron-ran";
    const std::string tab = svc.path("/var/spool/cron/crontabs/" + name);
    const std::string jobs = "/webspace/" + name + "/cron";

    json smuggled = api("POST", jobs, everyMinute("true\n* * * * * root touch /tmp/qv-cron-smuggled"));
    EXPECT_EQ(smuggled["status"], 400) << smuggled.dump();
    // A command cron would cut at its "\%", and one of blanks, for which
    // Debian's cron would drop the whole crontab.
    for (const char* cmd : {"date +\\%s > /dev/null", "   "}) {
        json refused = api("POST", jobs, everyMinute(cmd));
        EXPECT_EQ(refused["status"], 400) << cmd << ": " << refused.dump();
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM CRONJOBS"), "0\n");

    json job = api("POST", jobs, everyMinute("id -un > " + marker));
    ASSERT_EQ(job["status"], 201) << job.dump() << log();
    ASSERT_TRUE(waitFor([&] { return query("SELECT CJ_STATUS FROM CRONJOBS") == "0\n"; }, 60))
        << query("SELECT CJ_STATUS FROM CRONJOBS") << log();
    const std::string text = testsupport::readFile(tab);
    EXPECT_NE(text.find("* * * * * id -un > " + marker + "\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(tab.c_str(), &st), 0);
    passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Minute 99 passes the panel's field rule but not cron: the agent
    // refuses the crontab that would hold it, the delivery is marked
    // failed, and the file the daemon reads keeps the account's other job.
    json late = everyMinute("touch " + home + "/never");
    late["min"] = "99";
    json bad = api("POST", jobs, late);
    ASSERT_EQ(bad["status"], 201) << bad.dump();
    ASSERT_TRUE(waitFor([&] { return query("SELECT CJ_STATUS FROM CRONJOBS WHERE CJ_MINUTE='99'") == "1\n"; }, 60))
        << query("SELECT CJ_STATUS FROM CRONJOBS") << log();
    EXPECT_EQ(testsupport::readFile(tab), text);

    // The daemon wakes at the next minute and runs the job as the user.
    svc.startCron();
    ASSERT_TRUE(RealService::eventually(
        [&] { return std::filesystem::exists(marker) && testsupport::readFile(marker) == name + "\n"; },
        std::chrono::seconds(150)))
        << text;
    json rows = api("GET", jobs);
    ASSERT_EQ(rows["status"], 200) << rows.dump();
    for (const auto& row : rows["body"]["data"])
        if (row.value("min", "") == "99") {
            json gone = api("DELETE", jobs + "/" + row.value("id", ""));
            ASSERT_EQ(gone["status"], 200) << gone.dump();
        }
    ASSERT_EQ(query("SELECT COUNT(*) FROM CRONJOBS"), "1\n");
    ASSERT_TRUE(waitFor([&] { return query("SELECT CJ_STATUS FROM CRONJOBS") == "0\n"; }, 60))
        << query("SELECT CJ_STATUS FROM CRONJOBS") << log();

    // Deactivated, the job leaves the crontab; its row stays.
    json list = api("GET", jobs);
    ASSERT_EQ(list["status"], 200) << list.dump();
    const std::string id = list["body"]["data"][0]["id"];
    json off = api("PATCH", jobs + "/" + id, everyMinute("id -un > " + marker, false));
    ASSERT_EQ(off["status"], 204) << off.dump();
    ASSERT_TRUE(waitFor([&] { return testsupport::readFile(tab).find("id -un") == std::string::npos; }, 60))
        << testsupport::readFile(tab);
    EXPECT_TRUE(waitFor([&] { return query("SELECT CJ_STATUS FROM CRONJOBS") == "0\n"; }, 60));
    EXPECT_EQ(query("SELECT CJ_ACTIVE FROM CRONJOBS"), "0\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/qv-cron-smuggled"));
}

} // namespace

} // namespace webcronroad_test
