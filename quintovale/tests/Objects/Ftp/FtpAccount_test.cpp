// The logins of a hosting contract on SQLite and on the private MariaDB
// server: the input rules of virtual FTP accounts and the contract's system
// user, the work recorded for the web server's agent and sent to its live
// control connection, and the agent's answers written back.

#include "CustomerFixture.h"

#include "common/Crypt.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/UUID.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace ftpaccount_test {

namespace {

using json = nlohmann::json;
using Objects::Account;
using Objects::FtpAccount;

class FtpAccounts : public CustomerTreeDb {
protected:
    void SetUp() override
    {
        CustomerTreeDb::SetUp();
        exec("DELETE FROM SERVERS");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_LAC_FOUND, SRV_LAC_NETWORK) VALUES (1, 'web1', 1, "
             "'10.0.0.0/26')");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'web2')");
        for (int server : {1, 2})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, " + std::to_string(server) + ", 0)");
        Objects::Server::clearRegistry();
        Objects::Server::get(*conn, 1UL, "en")->connected(*conn, agentLink.conn, json::object());
        // As at an agent's login, the server's pending pass runs first.
        checkPending();
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP, HP_MAILADDRS, "
             "HP_MAILBOXES, HP_LR_DELTYPE, HP_LR_DELVALUE, HP_SSL) VALUES (1, 'Basic', 1, 1000, 4, 10, 5, 1, 30, 0)");
        // A customer of the administrator's: its contracts take the
        // administrator's reseller prefixes.
        customer = newCustomer(admin, "C2", "c2main");
        owner = std::make_unique<TestCaller>(
            static_cast<uint32_t>(customer),
            static_cast<uint32_t>(number("SELECT U_ID FROM USERS WHERE U_CUSTOMERID=" + std::to_string(customer))),
            "en");
    }

    void TearDown() override
    {
        Objects::Server::disconnect(agentLink.conn);
        Objects::Server::clearRegistry();
        QvDefaults::_defaults.erase("user.login.leadingNumbers");
        CustomerTreeDb::TearDown();
    }

    // A contract on web1 made as the REST request makes it; its system user
    // is recorded for the agent. With a web-space root unless `root` is
    // empty (the agent's answer has not come yet).
    Account contract(const std::string& name, const std::string& root = "/var/www/")
    {
        DB::Transaction tx(*conn);
        Account a(*conn, admin,
                  json{{"name", name}, {"webserver", "web1"}, {"mailserver", "web1"}, {"dbserver", "web1"}, {"webspace", 10}, {"templateId", 1}},
                  customer);
        a.save(*conn, admin);
        tx.commit();
        // The commit sent the system user's creation, as after a request;
        // the tests read what their own checks send after it.
        Objects::AgentOutbox::send(*Objects::Server::get(*conn, 1UL, "en"), QvcpPacket("marker", json::object(), 1));
        agentLink.answersUntil("marker");
        // Its customer manages its FTP accounts (2, 5).
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, 5, 1, " + std::to_string(a.getId()) +
             ", 0)");
        if (!root.empty())
            exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='" + root + name + "', HC_GROUPNAME='" + name +
                 "' WHERE HC_ID=" + std::to_string(a.getId()));
        return Account(*conn, a.getId(), "en", false);
    }

    // A virtual account of the contract saved from input; its id.
    uint64_t virtualAccount(const Account& a, const json& input)
    {
        DB::Transaction tx(*conn);
        FtpAccount f(*conn, input, a, "en", FtpAccount::INTERNAL_NONE);
        f.save(*conn, admin);
        tx.commit();
        return f.getId();
    }

    // The field errors of saving a new virtual account (nothing is kept).
    json createErrors(const Account& a, const json& input)
    {
        DB::Transaction tx(*conn);
        json errors = errorsOf([&] {
            FtpAccount f(*conn, input, a, "en", FtpAccount::INTERNAL_NONE);
            f.save(*conn, admin);
        });
        tx.rollback();
        return errors;
    }

    std::string row(uint64_t id, const std::string& columns)
    {
        return text("SELECT " + columns + " FROM ACCOUNTS WHERE AC_ID=" + std::to_string(id));
    }

    // The packets the agent received, command and JSON body.
    std::vector<std::pair<std::string, json>> sent(size_t count)
    {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& p : agentLink.answers(count))
            out.emplace_back(p.cmd, json::parse(p.data, nullptr, false));
        return out;
    }

    void checkPending(uint64_t accountId = 0)
    {
        auto server = Objects::Server::get(*conn, 1UL, "en");
        FtpAccount::checkPendingOperations(*server, *conn, accountId, 0);
    }

    qvcptest::LiveConnection agentLink;
    uint64_t customer = 0;
    std::unique_ptr<TestCaller> owner; // the contracts' customer's main user
};

TEST_P(FtpAccounts, VirtualLoginsTakeThePrefixAndFollowTheLoginRules)
{
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "Secret 1"}, {"baseDir", "///sub"}});
    // Prefix, web server, home inside the web space, the password only in
    // its encrypted form, creation pending.
    EXPECT_EQ(row(id, "AC_LOGIN"), "site-ftp1");
    EXPECT_EQ(row(id, "AC_HOME"), "/var/www/site/sub");
    EXPECT_EQ(row(id, "AC_SERVERID"), "1");
    EXPECT_EQ(row(id, "AC_STATUS"), "2");
    EXPECT_EQ(row(id, "AC_TYPE"), "1");
    EXPECT_EQ(Crypt::decrypt(row(id, "AC_TMPPWD")), "Secret 1");
    EXPECT_NE(row(id, "AC_CHPASSWDTS"), "<null>");

    // Another contract's, an internal and a deleted login all count.
    Account other = contract("other");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_INTERNAL) VALUES (" +
         std::to_string(other.getId()) + ", 1, 'site-deploy', 1, 1)");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_DELETED) VALUES (" +
         std::to_string(other.getId()) + ", 1, 'site-gone', 1, 1)");
    const std::string long65(60, 'a');
    // A contract whose name leads with digits, for the rule on digits.
    QvDefaults::_defaults["user.login.leadingNumbers"] = "1";
    Account digits = contract("12web");
    struct Case {
        const char* setting;
        const char* prefix; // the reseller's FTP prefix pattern
        std::string login;
        json errors;
        const Account* on = nullptr; // "site" when none
    } cases[] = {
        {"0", "%c-", "ftp1", {{"login", "Name already in use"}}},
        {"0", "%c-", "deploy", {{"login", "Name already in use"}}},
        {"0", "%c-", "gone", {{"login", "Name already in use"}}},
        {"0", "%c-", "FTP2", "<no error>"}, // the patterns ignore case
        {"0", "%c-", "ftp.2", {{"login", "Invalid input"}}},
        {"0", "%c-", long65, {{"login", "Invalid input"}}}, // 65 with the prefix
        {"1", "%c-", long65, {{"login", "Invalid input"}}},
        {"0", "%c-", long65.substr(1), "<no error>"},
        {"0", "%c-", "", {{"login", "Invalid input"}}}, // the prefix alone is no login
        // Unset, empty or plain, the setting still gives the contract's
        // name: the login never leads with what the customer typed.
        {"0", "", "1ftp", "<no error>"},
        {"0", "", "gone", {{"login", "Name already in use"}}},
        {"0", "shop-", "ftp1", "<no error>"},
        {"0", "", "", {{"login", "Invalid input"}}},
        {"0", "%c-", "ftp", {{"login", "Invalid input"}}, &digits},
        {"1", "%c-", "ftp", "<no error>", &digits},
        {"1", "%c", "-x", "<no error>", &digits},
        {"1", "%c-", "x.y", {{"login", "Invalid input"}}, &digits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " '" + c.prefix + "' " + c.login);
        QvDefaults::_defaults["user.login.leadingNumbers"] = c.setting;
        exec(std::string("UPDATE RESELLERS SET RES_FTPPREFIX='") + c.prefix + "' WHERE RES_CUSTOMERID=1");
        Account fresh(*conn, (c.on ? c.on : &site)->getId(), "en", false);
        EXPECT_EQ(createErrors(fresh, {{"login", c.login}, {"password", "pw"}, {"baseDir", ""}}), c.errors);
    }
}

TEST_P(FtpAccounts, BaseDirectoriesAndPasswordsAreChecked)
{
    Account site = contract("site");
    struct Case {
        const char* baseDir;
        const char* password;
        json errors;
    } cases[] = {
        {"..", "pw", {{"baseDir", "Invalid input"}}},
        {"../etc", "pw", {{"baseDir", "Invalid input"}}},
        {"a/..", "pw", {{"baseDir", "Invalid input"}}},
        {"a/../../b", "pw", {{"baseDir", "Invalid input"}}},
        {"/../b", "pw", {{"baseDir", "Invalid input"}}},
        {"a\nb", "pw", {{"baseDir", "Invalid input"}}},
        {"a..b", "pw", "<no error>"},
        {".hidden", "pw", "<no error>"},
        {"", "pw", "<no error>"},
        {"sub", "", {{"password", "Invalid input"}}},
        {"sub", "a\tb", {{"password", "Invalid input"}}},
        {"sub", nullptr, {{"password", "Invalid input"}}}, // 129 characters
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseDir);
        const std::string password = c.password ? c.password : std::string(129, 'p');
        EXPECT_EQ(createErrors(site, {{"login", "f" + std::to_string(++n)}, {"password", password}, {"baseDir", c.baseDir}}),
                  c.errors);
    }
    EXPECT_EQ(createErrors(site, {{"login", "f99"}, {"password", "pw"}, {"baseDir", "x"}, {"shell", "sh"}}),
              json({{"shell", "Unexpected input"}}));
}

// The home of a virtual account lies inside the web space: before the
// agent has made the system user there is no web space to lie in.
TEST_P(FtpAccounts, AVirtualAccountWaitsForItsWebSpace)
{
    Account early = contract("early", "");
    EXPECT_EQ(createErrors(early, {{"login", "ftp"}, {"password", "pw"}, {"baseDir", "sub"}}),
              json("The web space of this account is not set up yet"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_TYPE=1"), 0u);
}

TEST_P(FtpAccounts, ChangesRecordTheirWorkAndKeepWorkStillPending)
{
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "first"}, {"baseDir", "sub"}});
    const uint64_t system = site.getSystemUserId();
    auto patch = [&](uint64_t account, const json& body) {
        DB::Transaction tx(*conn);
        json errors = errorsOf([&] {
            FtpAccount f(*conn, *owner, Account(*conn, site.getId(), "en", false), account);
            f.edit(body);
            f.save(*conn, admin);
        });
        if (errors == "<no error>")
            tx.commit();
        else
            tx.rollback();
        return errors;
    };
    struct Case {
        uint64_t account;
        const char* stored; // AC_STATUS before
        json body;
        json errors;
        const char* status; // AC_STATUS after
        bool passwordDropped = false; // by a failed answer to its change
    } cases[] = {
        {id, "0", {{"password", "second"}}, "<no error>", "4"},
        {id, "0", {{"baseDir", "/other"}}, "<no error>", "16"},
        // A login in a PATCH is checked but never stored.
        {id, "0", {{"login", "renamed"}}, "<no error>", "0"},
        {id, "0", {{"login", "9 bad"}}, {{"login", "Invalid input"}}, "0"},
        {id, "0", {{"password", ""}}, {{"password", "Invalid input"}}, "0"},
        // An uncreated login stays to be created; a pending quota change
        // is not lost to a password change.
        {id, "2", {{"password", "third"}}, "<no error>", "6"},
        {id, "64", {{"password", "fourth"}}, "<no error>", "68"},
        // A password change still to be sent is not lost to a change of the
        // base directory; one whose failed answer dropped it is not sent.
        {id, "4", {{"baseDir", "/third"}}, "<no error>", "20"},
        {id, "5", {{"baseDir", "/other"}}, "<no error>", "16", true},
        // A failed job's mark is not carried on: the change is new work.
        {id, "5", {{"password", "fifth"}}, "<no error>", "4"},
        {system, "0", {{"baseDir", "elsewhere"}}, {{"baseDir", "Value can't be modified"}}, "0"},
        {system, "0", {{"password", "system pw"}}, "<no error>", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump() + " on " + c.stored);
        exec(std::string("UPDATE ACCOUNTS SET AC_STATUS=") + c.stored + (c.passwordDropped ? ", AC_TMPPWD=NULL" : "") +
             " WHERE AC_ID=" + std::to_string(c.account));
        EXPECT_EQ(patch(c.account, c.body), c.errors);
        EXPECT_EQ(row(c.account, "AC_STATUS"), c.status);
    }
    EXPECT_EQ(row(id, "AC_LOGIN"), "site-ftp1");
    EXPECT_EQ(row(id, "AC_HOME"), "/var/www/site/other");
    EXPECT_EQ(Crypt::decrypt(row(id, "AC_TMPPWD")), "fifth");
    EXPECT_EQ(Crypt::decrypt(row(system, "AC_TMPPWD")), "system pw");
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='FTP account password changed'"), 5u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='FTP account base directory edited'"), 3u);

    FtpAccount virtualOne(*conn, *owner, site, id);
    EXPECT_FALSE(virtualOne.shell(FtpAccount::SHELL_SHELL));
    EXPECT_EQ(errorsOf([&] { virtualOne.save(*conn, admin); }),
              json({{"shell", "Shell can't be set for virtual FTP account"}}));
}

// The agent's answer to the creation commits while a password change is
// being edited, after the change's transaction first read the row: the
// change keeps from the row only the work still pending as it is now, so
// the done creation is not marked again (and sent again).
TEST_P(FtpAccounts, AChangeKeepsOnlyTheWorkStillPendingWhenItCommits)
{
    if (GetParam() != "MariaDB")
        GTEST_SKIP() << "SQLite takes the write lock at BEGIN: no answer can commit in between";
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "first"}, {"baseDir", "sub"}});
    ASSERT_EQ(row(id, "AC_STATUS"), std::to_string(FtpAccount::kStatusCreate));
    DB::Transaction tx(*conn);
    FtpAccount f(*conn, *owner, Account(*conn, site.getId(), "en", false), id);
    f.edit({{"password", "second"}});
    {
        std::unique_ptr<DB::Connection> agent(backend->connect(*driver));
        FtpAccount::accountStatus(*agent, 1, "QV.ftp.add.status", {{"name", "site-ftp1"}, {"status", true}});
    }
    f.save(*conn, admin);
    tx.commit();
    EXPECT_EQ(row(id, "AC_STATUS"), std::to_string(FtpAccount::kStatusPassword));
    EXPECT_EQ(Crypt::decrypt(row(id, "AC_TMPPWD")), "second");
}

// Two changes of one account, each sent after its commit, the first one's
// answer booked after the second committed: the first answer clears only
// the work its own send carried, so the second change stays pending (with
// its password) until its answer, should its send never reach the agent.
TEST_P(FtpAccounts, AnAnswerClearsOnlyTheWorkItsSendCarried)
{
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "first"}, {"baseDir", "sub"}});
    ASSERT_EQ(sent(1).at(0).first, "QV.ftp.add");
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status", {{"name", "site-ftp1"}, {"status", true}});
    ASSERT_EQ(row(id, "AC_STATUS") + "/" + row(id, "AC_TMPPWD"), "0/<null>");
    auto patch = [&](const json& body) {
        DB::Transaction tx(*conn);
        FtpAccount f(*conn, *owner, Account(*conn, site.getId(), "en", false), id);
        f.edit(body);
        f.save(*conn, admin);
        tx.commit();
        return sent(1).at(0);
    };
    const std::string password = std::to_string(FtpAccount::kStatusPassword);
    const std::string baseDir = std::to_string(FtpAccount::kStatusBaseDir);
    struct Case {
        json first, second;
        const char* between; // AC_STATUS once the first answer is booked
        bool ok;             // what the first answer says
    } cases[] = {
        {{{"password", "second"}}, {{"password", "third"}}, password.c_str(), true},
        {{{"password", "second"}}, {{"password", "third"}}, "5", false},
        {{{"baseDir", "/a"}}, {{"baseDir", "/b"}}, baseDir.c_str(), true},
        // Work the second change did not touch is done with the first.
        {{{"password", "second"}}, {{"baseDir", "/c"}}, baseDir.c_str(), true},
        {{{"baseDir", "/d"}}, {{"password", "fourth"}}, password.c_str(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.dump() + " then " + c.second.dump());
        auto one = patch(c.first);
        auto two = patch(c.second);
        ASSERT_EQ(one.first, "QV.ftp.update");
        ASSERT_EQ(two.first, "QV.ftp.update");
        FtpAccount::accountStatus(*conn, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", c.ok}});
        EXPECT_EQ(row(id, "AC_STATUS"), c.between);
        if (c.second.contains("password")) {
            EXPECT_EQ(Crypt::decrypt(row(id, "AC_TMPPWD")), c.second["password"].get<std::string>());
        }
        // What stays pending goes again at the next check, as it is now.
        if (std::string(c.between) != "0") {
            checkPending(id);
            auto again = sent(1).at(0);
            EXPECT_EQ(again.first, "QV.ftp.update");
            for (const auto& [member, value] : c.second.items())
                EXPECT_EQ(again.second.value(member == "baseDir" ? "path" : member, json()),
                          member == "baseDir" ? json("/var/www/site" + value.get<std::string>()) : value);
            FtpAccount::accountStatus(*conn, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", true}});
        }
        FtpAccount::accountStatus(*conn, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", true}});
        EXPECT_EQ(row(id, "AC_STATUS") + "/" + row(id, "AC_TMPPWD"), "0/<null>");
    }
}

// The same with the first answer and the second change on two
// connections at once, in every order the two can take: whenever the
// second change's send has not been answered, its work is still pending.
TEST_P(FtpAccounts, AnAnswerAndAChangeInParallelNeverLoseTheChange)
{
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "first"}, {"baseDir", "sub"}});
    sent(1);
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status", {{"name", "site-ftp1"}, {"status", true}});
    std::unique_ptr<DB::Connection> agent(backend->connect(*driver));
    std::unique_ptr<DB::Connection> web(backend->connect(*driver));
    auto patch = [&](DB::Connection& db, const std::string& password) {
        DB::Transaction tx(db);
        FtpAccount f(db, *owner, Account(db, site.getId(), "en", false), id);
        f.edit({{"password", password}});
        f.save(db, admin);
        tx.commit();
    };
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string second = "second " + std::to_string(round);
        patch(*conn, "first " + std::to_string(round));
        ASSERT_EQ(sent(1).size(), 1u);
        // One side starts later by a step that grows with the round, so
        // that the rounds sweep the orders of the two.
        const auto stagger = std::chrono::microseconds((round % 40) * 25);
        std::thread answer([&] {
            if (round % 2)
                std::this_thread::sleep_for(stagger);
            FtpAccount::accountStatus(*agent, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", true}});
        });
        std::thread change([&] {
            if (!(round % 2))
                std::this_thread::sleep_for(stagger);
            patch(*web, second);
        });
        answer.join();
        change.join();
        auto unanswered = sent(1);
        ASSERT_EQ(unanswered.size(), 1u);
        ASSERT_EQ(unanswered[0].second.value("password", ""), second);
        ASSERT_EQ(row(id, "AC_STATUS"), std::to_string(FtpAccount::kStatusPassword));
        ASSERT_EQ(Crypt::decrypt(row(id, "AC_TMPPWD")), second);
        FtpAccount::accountStatus(*conn, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", true}});
        ASSERT_EQ(row(id, "AC_STATUS") + "/" + row(id, "AC_TMPPWD"), "0/<null>");
    }
}

TEST_P(FtpAccounts, RemovalAndTheAccountsJson)
{
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "pw"}, {"baseDir", "sub"}});
    FtpAccount system(*conn, *owner, site, site.getSystemUserId());
    // The system user's home is the web space's root.
    EXPECT_EQ(json(system), json({{"login", "site"}, {"userType", "system"}}));
    EXPECT_EQ(errorsOf([&] { system.remove(*conn, admin); }), json("System account can't be deleted"));
    FtpAccount account(*conn, *owner, site, id);
    const json shown = account;
    EXPECT_EQ(shown.at("login"), "site-ftp1");
    EXPECT_EQ(shown.at("baseDir"), "/sub");
    EXPECT_EQ(shown.at("userType"), "virtual");
    EXPECT_FALSE(shown.contains("password"));
    const std::string when = shown.at("lastPasswordChange");
    EXPECT_EQ(when.size(), 20u) << when;
    EXPECT_EQ(when.back(), 'Z');
    EXPECT_THROW(account.removeInt(*conn), std::runtime_error);

    account.remove(*conn, admin);
    EXPECT_EQ(row(id, "AC_STATUS") + "/" + row(id, "AC_DELETED"), "32/1");
    EXPECT_THROW(FtpAccount(*conn, *owner, site, id), basic_Object::NotFoundException);
    EXPECT_THROW(FtpAccount(*conn, *owner, site, std::string("site-ftp1")), basic_Object::NotFoundException);
    // A user of another customer finds nothing of this contract.
    TestCaller stranger{999, 999, "en"};
    EXPECT_THROW(FtpAccount(*conn, stranger, site, site.getSystemUserId()), basic_Object::NotFoundException);
    EXPECT_EQ(FtpAccount::countByAccount(*conn, site.getId(), FtpAccount::TYPE_FTP), 1u);
}

TEST_P(FtpAccounts, PendingWorkGoesToTheAgentSystemUserFirst)
{
    Account site = contract("site", "");
    exec("DELETE FROM LAC WHERE LAC_CONTRACTID=" + std::to_string(site.getId()));
    exec("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_NETWORK, LAC_CPU_MAX, LAC_MEM_MAX) VALUES (" +
         std::to_string(site.getId()) + ", 1, '10.0.0.4/30', 50, 0)");
    // A virtual account waiting for the system user (made by hand: the
    // object refuses it before the web space exists).
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS, AC_HOME, AC_TMPPWD) VALUES (" +
         std::to_string(site.getId()) + ", 1, 'site-ftp', 1, 2, '/var/www/site/sub', '" + Crypt::encrypt("ftp pw") +
         "')");
    checkPending();
    auto first = sent(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, "QV.web.addAccount");
    // The plan's 10 MB; no password was given; the contract's resource
    // limits, which nothing on the host configures, are not sent.
    EXPECT_EQ(first[0].second, json({{"cmd", "create"}, {"name", "site"}, {"shell", "nologin"}, {"quota", 10 * 1024}}));

    // The system user's answer brings the group; the next check sends the
    // virtual account, with the system user as its user.
    FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status",
                              {{"name", "site"}, {"status", true}, {"home", "/var/www/site"}});
    checkPending();
    auto second = sent(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].first, "QV.ftp.add");
    EXPECT_EQ(second[0].second, json({{"cmd", "create"},
                                      {"name", "site-ftp"},
                                      {"user", "site"},
                                      {"group", "site"},
                                      {"path", "/var/www/site/sub"},
                                      {"password", "ftp pw"}}))
        << "a virtual account shares its web space's quota";

    struct Case {
        const char* status;
        const char* deleted;
        const char* tmppwd; // encrypted password or NULL
        int webspace;
        const char* command; // nullptr: nothing is sent
        json body;
    } cases[] = {
        {"64", "0", nullptr, -1, "QV.web.updateAccount",
         {{"cmd", "update"}, {"name", "site"}, {"shell", "nologin"}, {"quota", 0}}},
        {"5", "0", nullptr, 10, nullptr, nullptr}, // a password the failed answer already dropped
        {"1", "0", nullptr, 10, nullptr, nullptr},
        {"32", "1", nullptr, 10, nullptr, nullptr}, // the contract's deletion removes the system user
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + c.deleted);
        exec(std::string("UPDATE ACCOUNTS SET AC_STATUS=") + c.status + ", AC_DELETED=" + c.deleted +
             ", AC_TMPPWD=NULL WHERE AC_LOGIN='site'");
        exec("UPDATE ACCOUNTS SET AC_STATUS=0 WHERE AC_LOGIN='site-ftp'");
        exec("UPDATE HOSTINGCONTRACTS SET HC_WEBSPACE=" + std::to_string(c.webspace) +
             " WHERE HC_ID=" + std::to_string(site.getId()));
        checkPending();
        // A marker after the check shows what the check sent before it.
        Objects::AgentOutbox::send(*Objects::Server::get(*conn, 1UL, "en"), QvcpPacket("marker", json::object(), 1));
        auto packets = agentLink.answersUntil("marker");
        if (!c.command) {
            EXPECT_TRUE(packets.empty()) << packets.front().cmd;
            continue;
        }
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].cmd, c.command);
        EXPECT_EQ(json::parse(packets[0].data), c.body);
    }
    // A deleted virtual account whose deletion failed goes out on every
    // check, a password change with its password.
    exec("UPDATE ACCOUNTS SET AC_STATUS=0, AC_DELETED=0 WHERE AC_LOGIN='site'");
    exec("UPDATE ACCOUNTS SET AC_STATUS=33, AC_DELETED=1 WHERE AC_LOGIN='site-ftp'");
    checkPending();
    checkPending();
    auto deletions = sent(2);
    ASSERT_EQ(deletions.size(), 2u);
    for (const auto& d : deletions)
        EXPECT_EQ(d, std::make_pair(std::string("QV.ftp.del"), json({{"cmd", "delete"}, {"name", "site-ftp"}})));

    // The agent of web2 is away: nothing is written, the caller hears so.
    auto web2 = Objects::Server::get(*conn, 2UL, "en");
    exec("UPDATE ACCOUNTS SET AC_SERVERID=2, AC_STATUS=2 WHERE AC_LOGIN='site'");
    EXPECT_THROW(FtpAccount::checkPendingOperations(*web2, *conn, 0, 0), basic_Object::NotAvailableException);
    EXPECT_EQ(row(site.getSystemUserId(), "AC_STATUS"), "2");
}

TEST_P(FtpAccounts, AnswersWriteBackWhatTheAgentDid)
{
    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "pw"}, {"baseDir", "sub"}});
    // A failed creation keeps the job and its password for the next check.
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status",
                              {{"name", "site-ftp1"}, {"status", false}, {"msg", "disk full"}});
    EXPECT_EQ(row(id, "AC_STATUS"), "3");
    EXPECT_NE(row(id, "AC_TMPPWD"), "<null>");
    // A done creation drops the password: the agent has it now.
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status", {{"name", "site-ftp1"}, {"status", true}});
    EXPECT_EQ(row(id, "AC_STATUS") + "/" + row(id, "AC_TMPPWD"), "0/<null>");

    // A password change that failed drops the password all the same.
    exec("UPDATE ACCOUNTS SET AC_STATUS=4, AC_TMPPWD='" + Crypt::encrypt("new") + "', AC_CHPASSWDTS=NULL WHERE AC_ID=" +
         std::to_string(id));
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", false}});
    EXPECT_EQ(row(id, "AC_STATUS") + "/" + row(id, "AC_TMPPWD"), "5/<null>");
    EXPECT_NE(row(id, "AC_CHPASSWDTS"), "<null>");

    // The deletion: another server's answer and a failure leave the row.
    exec("UPDATE ACCOUNTS SET AC_STATUS=32, AC_DELETED=1 WHERE AC_ID=" + std::to_string(id));
    FtpAccount::accountDeleteStatus(*conn, 2, {{"name", "site-ftp1"}, {"status", true}});
    EXPECT_EQ(row(id, "AC_STATUS"), "32");
    FtpAccount::accountDeleteStatus(*conn, 1, {{"name", "site-ftp1"}, {"status", false}});
    EXPECT_EQ(row(id, "AC_STATUS"), "33");
    FtpAccount::accountDeleteStatus(*conn, 1, {{"name", "site-ftp1"}, {"status", true}});
    EXPECT_EQ(row(id, "AC_ID"), "<none>");

    // Malformed answers: ignored without a name, refused before anything
    // is written otherwise.
    const uint64_t system = site.getSystemUserId();
    exec("UPDATE ACCOUNTS SET AC_STATUS=2 WHERE AC_ID=" + std::to_string(system));
    EXPECT_NO_THROW(FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status", json::array()));
    EXPECT_NO_THROW(FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status", {{"status", true}}));
    EXPECT_THROW(FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status", {{"name", "site"}, {"status", 1}}),
                 json::exception);
    EXPECT_THROW(FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status",
                                           {{"name", "site"}, {"status", true}, {"home", 7}}),
                 json::exception);
    EXPECT_EQ(row(system, "AC_STATUS"), "2");
    EXPECT_EQ(text("SELECT HC_PATH FROM HOSTINGCONTRACTS WHERE HC_ID=" + std::to_string(site.getId())), "/var/www/site");
    // Nothing was left open.
    EXPECT_NO_THROW(conn->begin());
    conn->rollback();
}

// The contract and site-builder sites wait for these notices: a done
// creation (not an update) and a done deletion of a virtual account.
TEST_P(FtpAccounts, DoneCreationsAndDeletionsAreAnnounced)
{
    std::vector<std::function<void()>> queued;
    msgBus.init(&agentLink.loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    const UUID subscriber = UUIDv4();
    std::vector<std::pair<int, json>> notices;
    auto record = [&](int topic) {
        return [&notices, topic](json payload, QvMessageBus::status&) { notices.emplace_back(topic, payload); };
    };
    auto created = msgBus.connect(MessageBusTypes::FtpAccountCreated, subscriber, record(11));
    auto deleted = msgBus.connect(MessageBusTypes::FtpAccountDeleted, subscriber, record(12));
    auto deliver = [&] {
        msgBus.eventAvailable();
        for (auto& job : queued)
            job();
        queued.clear();
    };

    Account site = contract("site");
    const uint64_t id = virtualAccount(site, {{"login", "ftp1"}, {"password", "pw"}, {"baseDir", "sub"}});
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status", {{"name", "site-ftp1"}, {"status", false}});
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status", {{"name", "site-ftp1"}, {"status", true}});
    FtpAccount::accountStatus(*conn, 1, "QV.ftp.update.status", {{"name", "site-ftp1"}, {"status", true}});
    exec("UPDATE ACCOUNTS SET AC_STATUS=32, AC_DELETED=1 WHERE AC_ID=" + std::to_string(id));
    FtpAccount::accountDeleteStatus(*conn, 1, {{"name", "site-ftp1"}, {"status", true}});
    deliver();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], std::make_pair(11, json({{"id", id}, {"accountId", site.getId()}, {"type", 1}})));
    EXPECT_EQ(notices[1], std::make_pair(12, json({{"id", id}, {"name", "site-ftp1"}, {"account", site.getId()}})));

    msgBus.disconnect(MessageBusTypes::FtpAccountCreated, subscriber, created);
    msgBus.disconnect(MessageBusTypes::FtpAccountDeleted, subscriber, deleted);
    msgBus.shutdown();
}

TEST_P(FtpAccounts, AContractsDeletionGoesOnOnlyWhenItsAccountsAreGone)
{
    Account site = contract("site");
    virtualAccount(site, {{"login", "ftp1"}, {"password", "pw"}, {"baseDir", "a"}});
    virtualAccount(site, {{"login", "ftp2"}, {"password", "pw"}, {"baseDir", "b"}});
    // Each save sent its creation to the connected agent after its commit.
    auto creations = sent(2);
    ASSERT_EQ(creations.size(), 2u);
    EXPECT_EQ(creations[0].first, "QV.ftp.add");
    EXPECT_EQ(creations[1].first, "QV.ftp.add");
    EXPECT_FALSE(FtpAccount::deleteByAccount(*conn, site.getId(), FtpAccount::TYPE_FTP));
    auto deletions = sent(2);
    ASSERT_EQ(deletions.size(), 2u);
    EXPECT_EQ(deletions[0].first, "QV.ftp.del");
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_TYPE=1 AND AC_DELETED=1"), 2u);
    for (const char* login : {"site-ftp1", "site-ftp2"})
        FtpAccount::accountDeleteStatus(*conn, 1, {{"name", login}, {"status", true}});
    EXPECT_TRUE(FtpAccount::deleteByAccount(*conn, site.getId(), FtpAccount::TYPE_FTP));

    // With the server's agent away the rows are marked and nothing is sent.
    Account away = contract("away");
    virtualAccount(away, {{"login", "ftp1"}, {"password", "pw"}, {"baseDir", "a"}});
    exec("UPDATE ACCOUNTS SET AC_SERVERID=2 WHERE AC_LOGIN='away-ftp1'");
    EXPECT_FALSE(FtpAccount::deleteByAccount(*conn, away.getId(), FtpAccount::TYPE_FTP));
    EXPECT_EQ(text("SELECT AC_DELETED FROM ACCOUNTS WHERE AC_LOGIN='away-ftp1'"), "1");
}

} // namespace

QV_ON_BOTH_BACKENDS(FtpAccounts);

} // namespace ftpaccount_test
