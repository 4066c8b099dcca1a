// Cron jobs of a web space over the REST API with API keys on SQLite and
// MariaDB: the job's field rules, the list within the caller's rights, the
// whole crontab sent to a connected agent after every change, and the
// agent's answers, each settling only the rows its own delivery carried.

#include "RestFixture.h"

#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/Cron.h"

#include "qvcp_helpers/QvcpTestSupport.h"

namespace cron_test {

using namespace resttest;

class RestCron : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        grant(1, Rights::HOSTING_CRON);
        grant(3, Rights::HOSTING_CRON);
        // The reseller and C400 may manage cron jobs, but hold no right on
        // the contracts of others.
        grant(2, Rights::HOSTING_CRON);
        grant(5, Rights::HOSTING_CRON);
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (2, 'web2', 'web2', 1)");
    }
    // A contract of the customer on the web server with its system login
    // (named as the contract), the customer's rights (2, 0) and (2, 11) on
    // it, and no limit on its cron jobs.
    std::string contract(const std::string& name, int customer = 1, int server = 1)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_CRONJOBS) VALUES (" +
             std::to_string(customer) + ", '" + name + "', " + std::to_string(server) + ", 100, -1)");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID) VALUES (" + id + ", '" + name +
             "', 0, " + std::to_string(server) + ")");
        for (const char* permission : {"0", "11"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
        return id;
    }

    static json job(const std::string& cmd, bool active = true, const std::string& email = "")
    {
        json j{{"active", active}, {"min", "*/5"}, {"hour", "*"}, {"day", "*"},
               {"month", "*"},     {"dow", "*"},   {"cmd", cmd}};
        if (!email.empty())
            j["email"] = email;
        return j;
    }

    // Creates the job; its encrypted id from the Location.
    std::string post(const std::string& key, const std::string& account, const json& body)
    {
        Reply r = call(key, "POST", "/webspace/" + account + "/cron", body);
        EXPECT_EQ(r.status, 201) << r.body;
        const std::string location = r.headers["location"];
        return location.substr(location.rfind('/') + 1);
    }

    // The next crontab the agent received, with its task id.
    std::pair<json, uint32_t> nextCrontab()
    {
        const auto packet = nextPacket("QV.cron.update");
        return packet ? std::pair<json, uint32_t>{json::parse(packet->data), packet->taskId}
                      : std::pair<json, uint32_t>{json(), 0};
    }

    std::string status(const std::string& cmd)
    {
        return text("SELECT CJ_STATUS FROM CRONJOBS WHERE CJ_COMMAND='" + cmd + "'");
    }
};

TEST_P(RestCron, JobsAreCreatedListedReadChangedAndDeleted)
{
    contract("cronweb");
    Reply made = call(kAdminKey, "POST", "/webspace/cronweb/cron", job("echo one"));
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    const std::string location = made.headers["location"];
    ASSERT_EQ(location.rfind("/quintovale/api/v1/accounts/cronweb/cron/", 0), 0u) << location;
    const std::string id = location.substr(location.rfind('/') + 1);
    EXPECT_EQ(status("echo one"), "4");

    Reply read = get(kAdminKey, "/webspace/cronweb/cron/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"], (json{{"id", id}, {"active", true}, {"min", "*/5"}, {"hour", "*"}, {"day", "*"},
                                      {"month", "*"}, {"dow", "*"}, {"cmd", "echo one"}}));

    post(kAdminKey, "cronweb", job("echo two", false, "Ops@Example.org"));
    Reply all = get(kAdminKey, "/webspace/cronweb/cron");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.doc["count"], 2);
    Reply inactive = get(kAdminKey, "/webspace/cronweb/cron?active=0");
    ASSERT_EQ(inactive.doc["count"], 1) << inactive.body;
    EXPECT_EQ(inactive.doc["data"][0]["email"], "Ops@Example.org");
    EXPECT_EQ(get(kAdminKey, "/webspace/cronweb/cron?search=two").doc["count"], 1);
    EXPECT_EQ(get(kAdminKey, "/webspace/cronweb/cron?search=cronweb").doc["count"], 2);
    EXPECT_EQ(get(kAdminKey, "/webspace/cronweb/cron?active=2").status, 400);
    Reply byCommand = get(kAdminKey, "/webspace/cronweb/cron?sort=command,desc");
    ASSERT_EQ(byCommand.doc["data"].size(), 2u) << byCommand.body;
    EXPECT_EQ(byCommand.doc["data"][0]["cmd"], "echo two");

    // A change carries the required keys again; nothing at all is refused.
    Reply empty = call(kAdminKey, "PATCH", "/webspace/cronweb/cron/" + id, json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.doc["detail"], "At least one value needs to be modified") << empty.body;
    EXPECT_EQ(call(kAdminKey, "PATCH", "/webspace/cronweb/cron/" + id, json::array()).status, 400);
    Reply partial = call(kAdminKey, "PATCH", "/webspace/cronweb/cron/" + id, json{{"active", false}});
    EXPECT_EQ(partial.status, 400) << partial.body;
    EXPECT_EQ(partial.doc["detail"], (json{{"min", "Missing input"}, {"hour", "Missing input"},
                                           {"day", "Missing input"}, {"month", "Missing input"},
                                           {"dow", "Missing input"}, {"cmd", "Missing input"}}));
    EXPECT_EQ(text("SELECT CJ_ACTIVE FROM CRONJOBS WHERE CJ_COMMAND='echo one'"), "1");

    // An unchanged save still marks the row waiting again.
    exec("UPDATE CRONJOBS SET CJ_STATUS=0");
    Reply same = call(kAdminKey, "PATCH", "/webspace/cronweb/cron/" + id, job("echo one"));
    EXPECT_EQ(same.status, 204) << same.body;
    EXPECT_EQ(status("echo one"), "4");
    Reply changed = call(kAdminKey, "PATCH", "/webspace/cronweb/cron/" + id, job("echo three", false));
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_EQ(text("SELECT CJ_ACTIVE FROM CRONJOBS WHERE CJ_COMMAND='echo three'"), "0");

    Reply gone = call(kAdminKey, "DELETE", "/webspace/cronweb/cron/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(get(kAdminKey, "/webspace/cronweb/cron/" + id).status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CRONJOBS"), 1u);
    // Added, added, edited twice, deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=2 AND LOG_EVENTID=17"), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=2 AND LOG_EVENTID=19"), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=2 AND LOG_EVENTID=18"), 1u);
}

// The contract's cron job limit bounds what may be made: 0 allows none, a
// number counts every job of the contract, active or not, and -1 none.
TEST_P(RestCron, TheContractsLimitBoundsNewJobs)
{
    const std::string id = contract("cronweb");
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_ACTIVE, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, "
         "CJ_COMMAND, CJ_STATUS) VALUES (" + id + ", 0, '0', '0', '*', '*', '*', 'echo idle', 0)");
    const struct {
        const char* limit;
        int status;
    } cases[] = {{"0", 409}, {"1", 409}, {"2", 201}, {"2", 409}, {"-1", 201}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        exec(std::string("UPDATE HOSTINGCONTRACTS SET HC_CRONJOBS=") + c.limit + " WHERE HC_ID=" + id);
        const uint64_t before = count("SELECT COUNT(*) FROM CRONJOBS");
        Reply r = call(kAdminKey, "POST", "/webspace/cronweb/cron", job("echo more"));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM CRONJOBS"), before + (c.status == 201 ? 1 : 0));
        if (c.status == 409) {
            EXPECT_EQ(r.doc["detail"], "Creation of cron jobs not permitted") << r.body;
        }
    }
}

// Each field against its rule: one row per body, the error document the
// answer must carry (empty: stored).
TEST_P(RestCron, EveryFieldIsHeldToItsRule)
{
    contract("cronweb");
    const auto with = [](const char* key, json value) {
        json j = job("true");
        j[key] = std::move(value);
        return j;
    };
    const auto without = [](const char* key) {
        json j = job("true");
        j.erase(key);
        return j;
    };
    // "1,1,...": a list of n characters (n odd), or "11,1,..." for n even.
    const auto list = [](size_t n) {
        std::string out = n % 2 ? "1" : "11";
        while (out.size() < n)
            out += ",1";
        return out;
    };
    std::string cyrillic;
    for (int i = 0; i < 250; ++i)
        cyrillic += "\xd0\x96";
    struct Case {
        const char* what;
        json body;
        json errors;
    } cases[] = {
        {"a step over all values", with("min", "*/5"), nullptr},
        {"a list", with("min", "0,30"), nullptr},
        {"a range", with("min", "1-5"), nullptr},
        {"a number out of the field's range", with("min", "75"), nullptr},
        {"a step on a range", with("min", "1-10/2"), {{"min", "Invalid input"}}},
        {"a name", with("dow", "mon"), {{"dow", "Invalid input"}}},
        {"a trailing blank", with("hour", "1 "), {{"hour", "Invalid input"}}},
        {"an empty field", with("day", ""), {{"day", "Invalid input"}}},
        {"a list of 50 characters", with("month", list(50)), nullptr},
        {"a list of 51 characters", with("month", list(51)), {{"month", "Invalid input"}}},
        {"a field that names a second line", with("min", "*\n* * * * * evil"), {{"min", "Invalid input"}}},
        {"an empty command", with("cmd", ""), nullptr},
        {"a command of blanks", with("cmd", "   "), {{"cmd", "Invalid input"}}},
        {"a command that begins with an asterisk", with("cmd", "*/5 php run.php"), {{"cmd", "Invalid input"}}},
        {"blanks, then an asterisk", with("cmd", "  *x"), {{"cmd", "Invalid input"}}},
        {"an asterisk inside the command", with("cmd", "rm -f /tmp/cache/*"), nullptr},
        {"a command with a percent sign and backslashes", with("cmd", "date +%s > a\\b\\ 2>&1"), nullptr},
        {"a command with a backslash before a percent sign", with("cmd", "date +\\%s"), {{"cmd", "Invalid input"}}},
        {"a command of 251 characters", with("cmd", std::string(251, 'x')), {{"cmd", "Invalid input"}}},
        {"a command with a tab", with("cmd", "echo\tx"), {{"cmd", "Invalid input"}}},
        {"a command with a second line", with("cmd", "true\n* * * * * root evil"), {{"cmd", "Invalid input"}}},
        {"a command with a final line feed", with("cmd", "true\n"), {{"cmd", "Invalid input"}}},
        {"a field with a final line feed", with("hour", "3\n"), {{"hour", "Invalid input"}}},
        {"a command beyond ASCII", with("cmd", "echo \xc3\xa9"), {{"cmd", "Invalid input"}}},
        {"an empty address", with("email", ""), nullptr},
        {"an address in capitals", with("email", "OPS@EXAMPLE.ORG"), nullptr},
        {"a domain without a dot", with("email", "ops@example"), {{"email", "Invalid input"}}},
        {"two addresses", with("email", "a@example.org,b@example.org"), {{"email", "Invalid input"}}},
        {"an address with a line feed", with("email", "a@example.org\nSHELL=/bin/evil"), {{"email", "Invalid input"}}},
        {"active as a number", with("active", 1), {{"active", "Invalid input"}}},
        {"active missing", without("active"), {{"active", "Missing input"}}},
        {"the command missing", without("cmd"), {{"cmd", "Missing input"}}},
        {"an id", with("id", "abc"), {{"id", "Unexpected input"}}},
        {"a description with a line break", with("description", "a\nb"), {{"description", "Invalid input"}}},
        {"250 Cyrillic letters", with("description", cyrillic), nullptr},
        {"a schedule as a number", with("hour", 3), {{"hour", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        const uint64_t before = count("SELECT COUNT(*) FROM CRONJOBS");
        Reply r = call(kAdminKey, "POST", "/webspace/cronweb/cron", c.body);
        if (c.errors.is_null()) {
            EXPECT_EQ(r.status, 201) << c.what << " " << r.body;
            EXPECT_EQ(count("SELECT COUNT(*) FROM CRONJOBS"), before + 1) << c.what;
        } else {
            EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
            EXPECT_EQ(r.doc["detail"], c.errors) << c.what << " " << r.body;
            EXPECT_EQ(count("SELECT COUNT(*) FROM CRONJOBS"), before) << c.what;
        }
    }
    // The description reaches the event log cut to 100 bytes, never inside
    // a character.
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_EVENTID=17 AND LOG_DATA LIKE '\xd0\x96%'"),
              cyrillic.substr(0, 100));
}

// Another customer's contract, another contract's job, an id that does not
// decrypt and a key without the right are all refused, and nothing moves.
TEST_P(RestCron, OnlyTheCallersOwnJobsAreReached)
{
    contract("cronweb");
    contract("cronother");
    contract("c200web", 3);
    const std::string mine = post(kAdminKey, "cronweb", job("echo mine"));
    const std::string theirs = post(kC200Key, "c200web", job("echo theirs"));

    struct Case {
        const char* what;
        std::string key, method, path;
        int status;
    } cases[] = {
        {"another customer's contract", kC400Key, "GET", "/webspace/cronweb/cron", 404},
        {"another customer's job", kC400Key, "GET", "/webspace/cronweb/cron/" + mine, 404},
        {"a customer's sub-customer's contract without a right on it", kResellerKey, "GET",
         "/webspace/c200web/cron/" + theirs, 404},
        {"a job through another contract's path", kAdminKey, "DELETE", "/webspace/cronother/cron/" + mine, 404},
        {"an id that does not decrypt", kAdminKey, "GET", "/webspace/cronweb/cron/zzzzzz", 404},
        {"the customer's job read with its own id under another salt", kC200Key, "GET",
         "/webspace/c200web/cron/" + mine, 404},
        {"a read-only key", kReadOnlyKey, "DELETE", "/webspace/c200web/cron/" + theirs, 401},
        {"no key", "", "GET", "/webspace/cronweb/cron", 401},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    }
    Reply hostile = call(kC400Key, "POST", "/webspace/cronweb/cron", job("echo intruder"));
    EXPECT_EQ(hostile.status, 404) << hostile.body;
    Reply readOnly = call(kReadOnlyKey, "POST", "/webspace/c200web/cron", job("echo ro"));
    EXPECT_EQ(readOnly.status, 401) << readOnly.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM CRONJOBS"), 2u);
    // Each customer lists only its own.
    EXPECT_EQ(get(kC200Key, "/webspace/c200web/cron").doc["count"], 1);
    EXPECT_EQ(get(kC400Key, "/webspace/c200web/cron").status, 404);
}

// After every change the connected agent gets the contract's whole list of
// active jobs, those without an address first; a contract with no active
// job gets an empty list; a suspended one says so.
TEST_P(RestCron, EveryChangeSendsTheWholeCrontabToAConnectedAgent)
{
    const std::string contractId = contract("cronweb");
    // Without an agent the rows only wait.
    post(kAdminKey, "cronweb", job("echo offline"));
    EXPECT_EQ(status("echo offline"), "4");

    connectAgent();
    const std::string mailed = post(kAdminKey, "cronweb", job("echo mailed", true, "ops@example.org"));
    auto [first, firstTask] = nextCrontab();
    EXPECT_EQ(first["account"], "cronweb");
    EXPECT_EQ(first["suspended"], false);
    ASSERT_EQ(first["crontab"].size(), 2u) << first.dump();
    EXPECT_EQ(first["crontab"][0]["cmd"], "echo offline");
    EXPECT_EQ(first["crontab"][1]["cmd"], "echo mailed");
    EXPECT_EQ(first["crontab"][1]["email"], "ops@example.org");
    EXPECT_NE(firstTask, 0u);

    // Deactivated: gone from the next list, its row still there.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/webspace/cronweb/cron/" + mailed, job("echo mailed", false)).status, 204);
    auto [second, secondTask] = nextCrontab();
    ASSERT_EQ(second["crontab"].size(), 1u) << second.dump();
    EXPECT_EQ(second["crontab"][0]["cmd"], "echo offline");
    EXPECT_NE(secondTask, firstTask);
    EXPECT_EQ(status("echo mailed"), "4");

    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=2 WHERE HC_ID=" + contractId);
    Reply jobs = get(kAdminKey, "/webspace/cronweb/cron");
    ASSERT_EQ(jobs.doc["count"], 2) << jobs.body;
    json last;
    for (const auto& row : jobs.doc["data"]) {
        Reply r = call(kAdminKey, "DELETE", "/webspace/cronweb/cron/" + row["id"].get<std::string>());
        ASSERT_EQ(r.status, 200) << r.body;
        last = nextCrontab().first;
    }
    EXPECT_EQ(last, (json{{"account", "cronweb"}, {"suspended", true}, {"crontab", json::array()}}));
}

// A customer suspended above the contract's own (its reseller) suspends
// the crontab as it suspends the web configuration.
TEST_P(RestCron, ASuspendedResellerSuspendsTheCrontabsBelowIt)
{
    contract("c200web", 3);
    connectAgent();
    post(kC200Key, "c200web", job("echo theirs"));
    EXPECT_EQ(nextCrontab().first["suspended"], false);
    exec("UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=2");
    Objects::Cron::checkPendingOperations(*Objects::Server::get(*conn, 1, "en"), *conn);
    auto [held, task] = nextCrontab();
    EXPECT_EQ(held["suspended"], true) << held.dump();
    EXPECT_NE(task, 0u);
}

// An answer settles the rows of its contract that its own delivery
// carried: not rows changed since, not another server's contract, not a
// login nobody has; a failure leaves them waiting as failed.
TEST_P(RestCron, AnAnswerSettlesOnlyWhatItsDeliveryCarried)
{
    contract("cronweb");
    contract("cronelse", 1, 2);
    connectAgent();
    post(kAdminKey, "cronweb", job("echo a"));
    const uint32_t early = nextCrontab().second;
    post(kAdminKey, "cronweb", job("echo b"));
    const uint32_t late = nextCrontab().second;
    post(kAdminKey, "cronelse", job("echo else"));

    auto answer = [&](uint64_t server, uint32_t delivery, json data) {
        Objects::Cron::clientResponse(*conn, server, delivery, data);
    };
    // The early answer arrives last of all deliveries built: the rows were
    // carried again by the later one, whose answer is still out.
    answer(1, early, {{"status", true}, {"account", "cronweb"}});
    EXPECT_EQ(status("echo a"), "4");
    EXPECT_EQ(status("echo b"), "4");
    // Another server answers for the contract, or a server for another's.
    answer(2, late, {{"status", true}, {"account", "cronweb"}});
    answer(1, late, {{"status", true}, {"account", "cronelse"}});
    answer(1, late, {{"status", true}, {"account", "nobody"}});
    answer(1, 0, {{"status", true}, {"account", "cronweb"}});
    EXPECT_EQ(status("echo a"), "4");
    EXPECT_EQ(status("echo else"), "4");
    // A malformed answer changes nothing.
    for (const json& bad : {json{{"account", "cronweb"}}, json{{"status", "yes"}, {"account", "cronweb"}},
                            json{{"status", true}}, json{{"status", false}, {"msg", 5}, {"account", "cronweb"}}})
        EXPECT_THROW(answer(1, late, bad), nlohmann::json::exception) << bad.dump();

    answer(1, late, {{"status", false}, {"msg", "disk full"}, {"account", "cronweb"}});
    EXPECT_EQ(status("echo a"), "1");
    EXPECT_EQ(status("echo b"), "1");
    // The refused rows keep what the agent said, for the pages.
    EXPECT_EQ(text("SELECT COUNT(*) FROM CRONJOBS WHERE CJ_STATUSMSG='disk full'"), "2");
    // A row changed after the failed delivery stays changed when the next
    // answer, to the failed one, arrives again.
    exec("UPDATE CRONJOBS SET CJ_STATUS=4, CJ_DELIVERY=0 WHERE CJ_COMMAND='echo b'");
    answer(1, late, {{"status", true}, {"account", "cronweb"}});
    EXPECT_EQ(status("echo a"), "0");
    EXPECT_EQ(status("echo b"), "4");

    // The agent's report sends every contract of its server with waiting
    // rows, in contract order; the other server's contract is not among
    // them, and a contract whose rows are all settled gets nothing.
    contract("cronidle");
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_ACTIVE, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, "
         "CJ_COMMAND, CJ_STATUS) SELECT HC_ID, 1, '*', '*', '*', '*', '*', 'echo idle', 0 FROM HOSTINGCONTRACTS "
         "WHERE HC_NAME='cronidle'");
    const std::string waiting = contract("cronquiet");
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_ACTIVE, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, "
         "CJ_COMMAND, CJ_STATUS) VALUES (" + waiting + ", 0, '*', '*', '*', '*', '*', 'echo off', 1)");
    Objects::Cron::checkPendingOperations(*Objects::Server::get(*conn, 1, "en"), *conn);
    auto [one, oneTask] = nextCrontab();
    auto [two, twoTask] = nextCrontab();
    EXPECT_EQ(one["account"], "cronweb");
    EXPECT_EQ(one["crontab"].size(), 2u) << one.dump();
    EXPECT_EQ(two, (json{{"account", "cronquiet"}, {"suspended", false}, {"crontab", json::array()}}));
    answer(1, twoTask, {{"status", true}, {"account", "cronquiet"}});
    EXPECT_EQ(status("echo off"), "0");
    answer(1, oneTask, {{"status", true}, {"account", "cronweb"}});
    EXPECT_EQ(status("echo b"), "0");
    EXPECT_EQ(status("echo else"), "4");
}

// The upgrade's move of the old per-contract address fills only jobs that
// have none.
TEST_P(RestCron, TheOldContractAddressFillsOnlyJobsWithoutOne)
{
    const std::string id = contract("cronweb");
    post(kAdminKey, "cronweb", job("echo kept", true, "own@example.org"));
    post(kAdminKey, "cronweb", job("echo filled"));
    exec("INSERT INTO CRONCONFIG (CC_CONTRACTID, CC_MAILTO) VALUES (" + id + ", 'old@example.org')");
    Objects::Cron::migrateCronjobEmail(*conn);
    EXPECT_EQ(text("SELECT CJ_MAILTO FROM CRONJOBS WHERE CJ_COMMAND='echo kept'"), "own@example.org");
    EXPECT_EQ(text("SELECT CJ_MAILTO FROM CRONJOBS WHERE CJ_COMMAND='echo filled'"), "old@example.org");
}

QV_SESSION_BACKENDS(RestCron);

} // namespace cron_test
