// A mailbox's life between the panel and its mail server's agent, on SQLite
// and on the suite's MariaDB: the commands the pending-operation check sends
// over a real control-protocol connection (a socket pair), the answers
// that bring the rows back in sync or remove them, removal and parking in
// bulk, and the daily job with its expired autoresponders. Two managed
// servers: mail1 (server 2) enforces hourly limits, mail2 (server 3) does
// not; each answer is fed on the connection of the agent that sends it.

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Core/QvDefaults.h"

#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/UUID.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace mailboxsync_test {

using nlohmann::json;
using Objects::Mailbox;
using Objects::Server;
using serviceobjecttest::Sent;
using serviceobjecttest::ServiceAdmin;

namespace {

class MailboxSync : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'mail1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'mail2', 1)",
                 "INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_MAILLIMIT_HOUR) VALUES (1, 'p', 1, 50)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_PLANID, HC_SERVERID, "
                 "HC_MAILSERVERID) VALUES (7, 1, 'site7', 1, 2, 2)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_PLANID, HC_SERVERID, "
                 "HC_MAILSERVERID, HC_MAILLIMIT_HOUR) VALUES (8, 1, 'site8', 1, 3, 3, 30)",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE, MS_OUTBOUND_LIMIT, "
                 "MS_INBOUND_BCC, MS_OUTBOUND_BCC) VALUES (20, 2, 1, 1, 0, 1, 1, 0)",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE, MS_OUTBOUND_LIMIT) "
                 "VALUES (30, 3, 1, 1, 0, 0)",
                 "INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE, SF_FOUND, SF_ENABLED) VALUES "
                 "(2, 20, 'SRS', 1, 1)",
             })
            exec(sql);
        QvDefaults::_defaults.erase("mail.autoresponder.enabled");
    }
    void TearDown() override
    {
        QvDefaults::_defaults.erase("mail.autoresponder.enabled");
        TwoAgentsDb::TearDown();
    }

    // A row of MAILBOXES: the columns given on top of id, contract 7 on
    // mail1, its name and domain, status and type.
    void mailbox(uint64_t id, const std::string& name, uint32_t status, const std::string& extraCols = "",
        const std::string& extraVals = "", uint64_t contract = 7, uint64_t mailServer = 20, int type = 1,
        const std::string& domain = "example.org")
    {
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, MB_STATUS, "
             "MB_TYPE" + extraCols + ") VALUES (" + std::to_string(id) + ", " + std::to_string(mailServer) + ", " +
             std::to_string(contract) + ", '" + name + "', '" + domain + "', '" + std::to_string(id) + "', " +
             std::to_string(status) + ", " + std::to_string(type) + extraVals + ")");
    }

    std::string status(uint64_t id) { return text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=" + std::to_string(id)); }

    // Every packet that reached that agent's end since the last call.
    std::vector<Sent> sent(qvcptest::LiveConnection& link) { return serviceobjecttest::packetsSent(link); }
    std::vector<std::string> commands(qvcptest::LiveConnection& link)
    {
        std::vector<std::string> out;
        for (const auto& s : sent(link))
            out.push_back(s.cmd + (s.data.contains("mail") ? " " + s.data["mail"].get<std::string>() : ""));
        return out;
    }

    // An answer as the agent of that link sends it.
    void answer(qvcptest::LiveConnection& link, const std::string& cmd, json data,
        void (*handler)(QvcpRequest&, json&))
    {
        handler(serviceobjecttest::arrivedOn(link, cmd, data.dump()), data);
    }

    Server::Ptr& mail1 = agent1;
    Server::Ptr& mail2 = agent2;
};

// The whole state of a new mailbox goes out as the agent's scripts take it,
// and on a server with limits the plan's hourly limit follows for the
// policy daemon; every packet carries the task id.
TEST_P(MailboxSync, ANewMailboxSendsItsWholeStateAndThePlansLimit)
{
    const std::string sealed = Crypt::encrypt("s3cret pass");
    mailbox(1, "info", 0,
        ", MB_PASSWORD, MB_QUOTASIZE, MB_GREYLISTING, MB_SA_ENABLED, MB_SA_WARN, MB_SA_REJECT, MB_SA_BLACKLIST, "
        "MB_SA_WHITELIST, MB_FORWARD, MB_FORWARD_SRS, MB_INBOUND_BCC, MB_OUTBOUND_BCC, MB_AUTOREPLY, MB_AUTOREPLYSUB, "
        "MB_AUTOREPLYMSG, MB_AUTOREPLYEND",
        ", '" + sealed + "', 1048576, 1, 1, 550, 1000, NULL, NULL, 1, 1, "
        "'copy@example.org', 'out@example.org', 1, 'Away', 'Back soon', '2999-01-02 03:04:05'");
    {
        // One entry per line, as the lists are stored.
        auto st = conn->prepare("UPDATE MAILBOXES SET MB_SA_BLACKLIST=:1 WHERE MB_ID=1");
        const std::string list = "spam@bad.example\r\nbad.example\n\n";
        st->bindString(list.c_str());
        st->execute();
    }
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (1, 'sales', 0), (1, 'old', 1)");
    exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (1, 'boss@example.net', 0), "
         "(1, 'gone@example.net', 1)");

    Mailbox::checkPendingOperations(*mail1, *conn, 0, 7);
    const auto packets = sent(link1);
    const json add = {{"name", "info"}, {"domain", "example.org"}, {"contract", "site7"}, {"id", "1"},
        {"mailbox", true}, {"password", "s3cret pass"}, {"quota", 1024}, {"greylist", true},
        {"spamfilter",
            {{"warn", 5.5}, {"reject", 10.0}, {"subjprefix", "***Suspected SPAM***"},
                {"blacklist", {"spam@bad.example", "bad.example"}}, {"whitelist", json::array()}}},
        {"aliases", {"sales"}}, {"forwards", {"boss@example.net"}}, {"bccIn", "copy@example.org"}, {"autoresponder", true},
        {"autosubject", "Away"}, {"automessage", "Back soon"}, {"autoreplyend", "2999-01-02 03:04:05"}};
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (Sent{"QV.mail.add", 7, add}));
    EXPECT_EQ(packets[1], (Sent{"policy.set", 7, {{"mail", "info@example.org"}, {"interval1", 60}, {"limit1", 50}}}));
    // Sending writes nothing: the answers do.
    EXPECT_EQ(status(1), "0");
    EXPECT_TRUE(sent(link2).empty());
}

// Every mailbox document holds exactly what the agent's mail modules read:
// a mailbox with every feature added, changed under a new name and
// removed, a forward-only address, a parked mailbox and a mail lock.
TEST_P(MailboxSync, TheMailboxDocumentsHoldWhatTheirReadersTake)
{
    exec("UPDATE MAILSERVERS SET MS_OUTBOUND_BCC=1 WHERE MS_ID=20");
    const std::string sealed = Crypt::encrypt("s3cret pass");
    const std::string every = ", MB_PASSWORD, MB_QUOTASIZE, MB_GREYLISTING, MB_SA_ENABLED, MB_SA_WARN, MB_SA_REJECT, "
                              "MB_SA_BLACKLIST, MB_SA_WHITELIST, MB_FORWARD, MB_FORWARD_SRS, MB_INBOUND_BCC, "
                              "MB_OUTBOUND_BCC, MB_AUTOREPLY, MB_AUTOREPLYSUB, MB_AUTOREPLYMSG, MB_AUTOREPLYEND, "
                              "MB_OLDADDR, MB_SUBDOMAINID";
    const std::string values = ", '" + sealed + "', 1048576, 1, 1, 550, 1000, 'bad.example', 'good.example', 1, 1, "
                               "'copy@example.org', 'out@example.org', 1, 'Away', 'Back soon', '2999-01-02 03:04:05', "
                               "'was@example.org', 5";
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (1, 'example.org', 7)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (5, 1, '')");
    mailbox(1, "added", 0, every, values);
    mailbox(2, "changed", 8, every, values);
    mailbox(3, "removed", 4, every, values);
    mailbox(4, "fwd", 0, ", MB_FORWARD", ", 1", 7, 20, 0);
    for (int box = 1; box <= 4; ++box) {
        exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (" + std::to_string(box) +
             ", 'alias" + std::to_string(box) + "', 0), (" + std::to_string(box) + ", 'gone" + std::to_string(box) +
             "', 1)");
        exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (" + std::to_string(box) +
             ", 'to" + std::to_string(box) + "@example.net', 0), (" + std::to_string(box) + ", 'old" +
             std::to_string(box) + "@example.net', 1)");
    }
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=40 WHERE HC_ID=7");
    Mailbox::checkPendingOperations(*mail1, *conn, 0, 0);
    exec("UPDATE MAILBOXES SET MB_STATUS=1 WHERE MB_ID=2");
    {
        DB::Transaction tx(*conn);
        Mailbox::deleteBy(*conn, 0, 5, 1, true);
        tx.commit();
    }
    std::map<std::string, std::vector<json>> docs;
    for (const auto& p : sent(link1))
        docs[p.cmd].push_back(p.data);
    const json declared = documentmembers::declaredMembers();
    for (const char* command : {"QV.mail.add", "QV.mail.edit", "QV.mail.delete", "QV.mail.editlock"})
        documentmembers::holdToDeclaration(declared, command, docs[command]);
}

// Which command a row's status brings, and which policy packets follow:
// the mailbox's own limit before the contract's, the contract's before the
// plan's; a rename removes the old address's entry first; a forward-only
// address has no entry; a server without limits gets no policy packet.
TEST_P(MailboxSync, EachStatusSendsItsCommandAndPolicyPackets)
{
    struct Case {
        const char* what;
        uint32_t status;
        int type;
        uint64_t contract, mailServer;
        const char* extraCols;
        const char* extraVals;
        std::vector<std::string> expected; // command and address of policy packets
        int64_t limit;                     // of policy.set, when one is expected
    } cases[] = {
        {"in sync: nothing", 1, 1, 7, 20, "", "", {}, 0},
        {"change of a mailbox with its own limit", 9, 1, 7, 20, ", MB_LIMIT_HOUR", ", 5",
            {"QV.mail.edit", "policy.set a9@example.org"}, 5},
        {"failed add is sent again", 2, 1, 7, 20, "", "", {"QV.mail.add", "policy.set a2@example.org"}, 50},
        {"failed change is sent again as a change", 11, 1, 7, 20, "", "", {"QV.mail.edit", "policy.set a11@example.org"},
            50},
        {"only the policy entry", 17, 1, 7, 20, "", "", {"policy.set a17@example.org"}, 50},
        {"rename", 9, 1, 7, 20, ", MB_OLDADDR", ", 'was@example.org'",
            {"QV.mail.edit", "policy.remove was@example.org", "policy.set a9@example.org"}, 50},
        {"removal", 20, 1, 7, 20, "", "", {"QV.mail.delete", "policy.remove a20@example.org"}, 0},
        {"removal of a changed mailbox", 28, 1, 7, 20, "", "", {"QV.mail.delete", "policy.remove a28@example.org"}, 0},
        {"forward-only address", 0, 0, 7, 20, "", "", {"QV.mail.add", "policy.remove a0@example.org"}, 0},
        {"no limits on mail2", 0, 1, 8, 30, "", "", {"QV.mail.add"}, 0},
        {"no limits, only the policy bit", 17, 1, 8, 30, "", "", {}, 0},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        mailbox(id, "a" + std::to_string(c.status), c.status, c.extraCols, c.extraVals, c.contract, c.mailServer,
            c.type);
        Server& server = c.mailServer == 20 ? *mail1 : *mail2;
        qvcptest::LiveConnection& link = c.mailServer == 20 ? link1 : link2;
        Mailbox::checkPendingOperations(server, *conn, id, 0);
        const auto packets = sent(link);
        std::vector<std::string> got;
        for (const auto& p : packets) {
            got.push_back(p.cmd + (p.data.contains("mail") ? " " + p.data["mail"].get<std::string>() : ""));
            EXPECT_EQ(p.taskId, 0u);
            if (p.cmd == "policy.set") {
                EXPECT_EQ(p.data["limit1"], c.limit);
            }
            if (p.cmd == "QV.mail.delete") {
                // A deletion names the address only.
                EXPECT_FALSE(p.data.contains("password")) << p.data.dump();
                EXPECT_FALSE(p.data.contains("mailbox")) << p.data.dump();
            }
            if (p.cmd == "QV.mail.add" && c.type == 0) {
                EXPECT_EQ(p.data["mailbox"], false);
                EXPECT_FALSE(p.data.contains("password"));
            }
        }
        EXPECT_EQ(got, c.expected);
        exec("DELETE FROM MAILBOXES WHERE MB_ID=" + std::to_string(id));
    }
    // The contract's limit stands before the plan's.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILLIMIT_HOUR=12 WHERE HC_ID=7");
    mailbox(200, "c", 17);
    Mailbox::checkPendingOperations(*mail1, *conn, 200, 0);
    const auto packets = sent(link1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].data["limit1"], 12);
}

// The server-wide check sends every pending row of that server's managed
// and reported mail services, nothing in sync and nothing of another
// server; a stored password is sent decrypted, an old clear-text one with
// its prefix.
TEST_P(MailboxSync, TheServerWideCheckSendsOnlyThatServersPendingRows)
{
    mailbox(1, "clear", 0, ", MB_PASSWORD", ", 'ct:plain words'");
    mailbox(2, "sealed", 8, ", MB_PASSWORD", ", '" + Crypt::encrypt("ct:other") + "'");
    mailbox(3, "synced", 1);
    mailbox(4, "elsewhere", 0, "", "", 8, 30);
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE, MS_OUTBOUND_LIMIT) VALUES "
         "(21, 2, 0, 1, 0, 1), (22, 2, 1, 0, 0, 1)");
    mailbox(5, "unmanaged", 0, "", "", 7, 21);
    mailbox(6, "unreported", 0, "", "", 7, 22);

    Mailbox::checkPendingOperations(*mail1, *conn, 0, 0);
    std::map<std::string, json> mail;
    for (const auto& p : sent(link1))
        if (p.cmd.rfind("QV.mail.", 0) == 0)
            mail[p.data["name"].get<std::string>()] = p.data;
    ASSERT_EQ(mail.size(), 2u);
    EXPECT_EQ(mail["clear"]["password"], "ct:plain words");
    EXPECT_EQ(mail["sealed"]["password"], "ct:other");
    EXPECT_TRUE(sent(link2).empty());

    // A server whose agent is gone: the check fails at the first send and
    // the rows keep their status.
    Server::disconnect(link1.conn);
    EXPECT_THROW(Mailbox::checkPendingOperations(*mail1, *conn, 0, 0), basic_Object::NotAvailableException);
    EXPECT_EQ(status(1), "0");
}

// Time-driven: an autoresponder whose end has passed is switched off in the
// database and sent as off by the daily job, which goes to every connected
// server; with the setting off the packets say nothing of autoresponders.
TEST_P(MailboxSync, TheDailyJobSwitchesOffExpiredAutoresponders)
{
    const std::string past = static_cast<std::string>(Date(time(nullptr) - 86400));
    const std::string future = static_cast<std::string>(Date(time(nullptr) + 86400));
    mailbox(1, "expired", 9, ", MB_AUTOREPLY, MB_AUTOREPLYSUB, MB_AUTOREPLYMSG, MB_AUTOREPLYEND",
        ", 1, 'Away', 'Gone', '" + past + "'");
    mailbox(2, "running", 9, ", MB_AUTOREPLY, MB_AUTOREPLYSUB, MB_AUTOREPLYMSG, MB_AUTOREPLYEND",
        ", 1, 'Away', 'Gone', '" + future + "'");
    mailbox(3, "other", 0, ", MB_AUTOREPLY, MB_AUTOREPLYSUB, MB_AUTOREPLYMSG, MB_AUTOREPLYEND",
        ", 1, 'Away', 'Gone', '" + past + "'", 8, 30);

    Mailbox::checkAutoresponder(*conn);
    std::map<std::string, json> mail;
    for (auto* link : {&link1, &link2})
        for (const auto& p : sent(*link))
            if (p.cmd == "QV.mail.edit" || p.cmd == "QV.mail.add")
                mail[p.data["name"].get<std::string>()] = p.data;
    ASSERT_EQ(mail.size(), 3u);
    EXPECT_EQ(mail["expired"]["autoresponder"], false);
    EXPECT_FALSE(mail["expired"].contains("autosubject"));
    EXPECT_EQ(mail["other"]["autoresponder"], false);
    EXPECT_EQ(mail["running"]["autoresponder"], true);
    EXPECT_EQ(mail["running"]["automessage"], "Gone");
    EXPECT_EQ(text("SELECT MB_ID, MB_AUTOREPLY, COALESCE(MB_AUTOREPLYEND, 'none') FROM MAILBOXES ORDER BY MB_ID"),
        "1:0:none;2:1:" + future + ";3:0:none");

    // The setting off: no autoresponder key, nothing switched off.
    QvDefaults::_defaults["mail.autoresponder.enabled"] = "0";
    exec("UPDATE MAILBOXES SET MB_AUTOREPLY=1, MB_AUTOREPLYEND='" + past + "' WHERE MB_ID=1");
    Mailbox::checkPendingOperations(*mail1, *conn, 1, 0);
    const auto packets = sent(link1);
    ASSERT_FALSE(packets.empty());
    EXPECT_FALSE(packets[0].data.contains("autoresponder")) << packets[0].data.dump();
    EXPECT_EQ(text("SELECT MB_AUTOREPLY FROM MAILBOXES WHERE MB_ID=1"), "1");

}

// The add and edit answers bring the row in sync, drop the removed aliases
// and forward targets and the former address; a failure marks the error;
// an answer for an address without row changes nothing.
TEST_P(MailboxSync, AddAndEditAnswersBringTheRowInSync)
{
    mailbox(1, "info", 9, ", MB_OLDADDR", ", 'was@example.org'");
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (1, 'keep', 0), (1, 'drop', 1)");
    exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (1, 'keep@example.net', 0), "
         "(1, 'a@example.net', 1), (1, 'b@example.net', 2)");

    answer(link1, "QV.mail.edit.status", {{"name", "info"}, {"domain", "example.org"}, {"status", false}, {"msg", "x"}},
        &Mailbox::handleMailboxAddUpdateStatus);
    EXPECT_EQ(text("SELECT MB_STATUS, COALESCE(MB_OLDADDR, '') FROM MAILBOXES WHERE MB_ID=1"), "11:was@example.org");
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILFORWARDS"), "3");

    answer(link1, "QV.mail.edit.status", {{"name", "info"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxAddUpdateStatus);
    EXPECT_EQ(text("SELECT MB_STATUS, COALESCE(MB_OLDADDR, 'none'), COUNT(MB_UPDATETS) FROM MAILBOXES "
                   "WHERE MB_ID=1 GROUP BY MB_STATUS, MB_OLDADDR"),
        "1:none:1");
    EXPECT_EQ(text("SELECT MA_NAME FROM MAILALIASES"), "keep");
    EXPECT_EQ(text("SELECT MF_ADDRESS FROM MAILFORWARDS"), "keep@example.net");

    // No row of that address, or an answer without its keys: nothing.
    const std::string before = text("SELECT * FROM MAILBOXES");
    answer(link1, "QV.mail.add.status", {{"name", "gone"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxAddUpdateStatus);
    answer(link1, "QV.mail.add.status", {{"name", "info"}, {"status", false}}, &Mailbox::handleMailboxAddUpdateStatus);
    answer(link1, "QV.mail.add.status", json::array({"info"}), &Mailbox::handleMailboxAddUpdateStatus);
    EXPECT_THROW(answer(link1, "QV.mail.add.status", {{"name", 5}, {"domain", "example.org"}, {"status", false}},
                     &Mailbox::handleMailboxAddUpdateStatus),
        json::exception);
    EXPECT_EQ(text("SELECT * FROM MAILBOXES"), before);
    // Nothing was left open.
    EXPECT_NO_THROW(DbPool::getConnection().begin());
}

// A change saved or a removal requested while an add was on its way is not
// lost when the add's answer comes, nor the policy entry whose own answer
// has not come or failed (the agent answers a missing daemon at once, the
// mailbox only after its scripts ran).
TEST_P(MailboxSync, WorkRequestedWhileAnAddWasOnItsWayIsNotLost)
{
    struct Case {
        uint32_t statusAtAnswer;
        const char* after;
    } cases[] = {{0, "1"}, {8, "9"}, {20, "20"}, {28, "28"}, {16, "17"}, {24, "25"}};
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusAtAnswer);
        ++id;
        mailbox(id, "m" + std::to_string(id), c.statusAtAnswer);
        answer(link1, "QV.mail.add.status",
            {{"name", "m" + std::to_string(id)}, {"domain", "example.org"}, {"status", true}},
            &Mailbox::handleMailboxAddUpdateStatus);
        EXPECT_EQ(status(id), c.after);
    }
    // The daemon's failure comes first, the add's success after it: the
    // entry is sent again by the next check.
    mailbox(50, "late", 0);
    answer(link1, "policy.set.status", {{"mail", "late@example.org"}, {"success", false}, {"detail", "not connected"}},
        &Mailbox::handlePolicySetStatus);
    answer(link1, "QV.mail.add.status", {{"name", "late"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxAddUpdateStatus);
    EXPECT_EQ(status(50), "17");
    sent(link1);
    Mailbox::checkPendingOperations(*mail1, *conn, 50, 0);
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"policy.set late@example.org"}));
}

// The contract's limit changes in a transaction that read the mailbox
// before the add's answer committed: the policy mark is added to the status
// as the answer left it, so the done add is not asked for again.
TEST_P(MailboxSync, ALimitChangeMarksTheStatusAsTheAnswerLeftIt)
{
    if (GetParam() != "MariaDB")
        GTEST_SKIP() << "SQLite takes the write lock at BEGIN: no answer can commit in between";
    mailbox(60, "limited", 0);
    DB::Transaction tx(*conn);
    ASSERT_EQ(status(60), "0");
    answer(link1, "QV.mail.add.status", {{"name", "limited"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxAddUpdateStatus);
    Mailbox::accountPolicyLimitUpdated(*conn, 7);
    tx.commit();
    EXPECT_EQ(status(60), "17");
}

// Removal on a server with limits: the row goes only once both the agent's
// delete and the policy daemon's remove succeeded, in either order, and
// the message bus hears of it; a failure keeps it for the next check.
TEST_P(MailboxSync, ARemovalEndsOnlyWhenBothAnswersSucceeded)
{
    std::vector<std::function<void()>> queued;
    msgBus.init(&link1.loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    const UUID subscriber = UUIDv4();
    std::vector<json> notices;
    auto handle = msgBus.connect(MessageBusTypes::MailboxDeleted, subscriber,
        [&notices](json payload, QvMessageBus::status&) { notices.push_back(payload); });

    // remove() from the states a mailbox can be in.
    struct Start {
        uint32_t status;
        const char* marked;
    } starts[] = {{0, "20"}, {1, "20"}, {2, "20"}, {9, "28"}};
    uint64_t id = 0;
    ServiceAdmin admin;
    for (const auto& s : starts) {
        ++id;
        mailbox(id, "r" + std::to_string(id), s.status);
        Mailbox box(*conn, id, "en");
        box.remove(*conn, admin);
        EXPECT_EQ(status(id), s.marked) << s.status;
    }
    // Each removal went to the connected mail server after its commit.
    std::vector<std::string> removals;
    for (int n = 1; n <= 4; ++n)
        for (const std::string& c : {std::string("QV.mail.delete"), "policy.remove r" + std::to_string(n) + "@example.org"})
            removals.push_back(c);
    EXPECT_EQ(commands(link1), removals);
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=11 AND LOG_MESSAGE='Mailbox deleted' AND "
                   "LOG_DATA='r1@example.org'"),
        "1");

    // r1: delete first, then the policy entry.
    answer(link1, "QV.mail.delete.status", {{"name", "r1"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxDeleteStatus);
    EXPECT_EQ(status(1), "21");
    answer(link1, "policy.remove.status", {{"mail", "r1@example.org"}, {"success", true}},
        &Mailbox::handlePolicyRemoveStatus);
    EXPECT_EQ(status(1), "");
    // r2: the policy entry first.
    answer(link1, "policy.remove.status", {{"mail", "r2@example.org"}, {"success", true}},
        &Mailbox::handlePolicyRemoveStatus);
    EXPECT_EQ(status(2), "4");
    answer(link1, "QV.mail.delete.status", {{"name", "r2"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxDeleteStatus);
    EXPECT_EQ(status(2), "");
    // r3: both fail, and it is sent again.
    answer(link1, "QV.mail.delete.status", {{"name", "r3"}, {"domain", "example.org"}, {"status", false}},
        &Mailbox::handleMailboxDeleteStatus);
    answer(link1, "policy.remove.status", {{"mail", "r3@example.org"}, {"success", false}, {"detail", "db locked"}},
        &Mailbox::handlePolicyRemoveStatus);
    EXPECT_EQ(status(3), "22");
    Mailbox::checkPendingOperations(*mail1, *conn, 3, 0);
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"QV.mail.delete", "policy.remove r3@example.org"}));

    msgBus.eventAvailable();
    for (auto& job : queued)
        job();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], (json{{"account", 7u}, {"mailbox", "r1"}, {"domain", "example.org"}}));
    EXPECT_TRUE(notices[0]["account"].is_number_unsigned());
    EXPECT_EQ(notices[1]["mailbox"], "r2");
    msgBus.disconnect(MessageBusTypes::MailboxDeleted, subscriber, handle);
    msgBus.shutdown();

    // Without limits the delete answer alone ends it.
    mailbox(50, "plain", 20, "", "", 8, 30);
    answer(link2, "QV.mail.delete.status", {{"name", "plain"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxDeleteStatus);
    EXPECT_EQ(status(50), "");
}

// Hostile: the agent of another server answers for mail1's mailboxes, and
// an agent answers a deletion nobody asked for. No row changes.
TEST_P(MailboxSync, AnswersActOnlyOnTheAnsweringServersRowsAndRequests)
{
    mailbox(1, "info", 20);
    mailbox(2, "live", 1);
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=33 WHERE HC_ID=7");
    const std::string before = text("SELECT * FROM MAILBOXES ORDER BY MB_ID");
    struct Forged {
        const char* cmd;
        json data;
        void (*handler)(QvcpRequest&, json&);
    } forged[] = {
        {"QV.mail.delete.status", {{"name", "info"}, {"domain", "example.org"}, {"status", true}},
            &Mailbox::handleMailboxDeleteStatus},
        {"QV.mail.add.status", {{"name", "info"}, {"domain", "example.org"}, {"status", true}},
            &Mailbox::handleMailboxAddUpdateStatus},
        {"QV.mail.edit.status", {{"name", "live"}, {"domain", "example.org"}, {"status", false}},
            &Mailbox::handleMailboxAddUpdateStatus},
        {"policy.remove.status", {{"mail", "info@example.org"}, {"success", true}}, &Mailbox::handlePolicyRemoveStatus},
        {"policy.set.status", {{"mail", "live@example.org"}, {"success", false}, {"detail", "x"}},
            &Mailbox::handlePolicySetStatus},
        {"QV.mail.editlock.status", {{"subscription", "site7"}, {"status", true}}, &Mailbox::handleMailboxEditlockStatus},
    };
    for (const auto& f : forged) {
        SCOPED_TRACE(f.cmd);
        answer(link2, f.cmd, f.data, f.handler);
    }
    EXPECT_EQ(text("SELECT * FROM MAILBOXES ORDER BY MB_ID"), before);
    EXPECT_EQ(text("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=7"), "33");

    // Its own agent's delete answer for a mailbox that is not being removed.
    answer(link1, "QV.mail.delete.status", {{"name", "live"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxDeleteStatus);
    EXPECT_EQ(status(2), "1");
    // Its own lock answer clears the pending mail lock, and only that bit.
    answer(link1, "QV.mail.editlock.status", {{"subscription", "site7"}, {"status", true}},
        &Mailbox::handleMailboxEditlockStatus);
    EXPECT_EQ(text("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=7"), "1");
}

// A contract's mail status that waits goes to its mail server with the
// server-wide check, locked for a locked or suspended state and unlocked
// for an active one; the answer counts only from that mail server, even
// where the contract's web server is another.
TEST_P(MailboxSync, AWaitingMailLockGoesToTheContractsMailServerWhichAloneClearsIt)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=2 WHERE HC_ID=8");
    const struct {
        const char* what;
        int word;
        bool locked;
    } states[] = {{"locked", 8 + 32, true}, {"suspended", 16 + 32, true}, {"active again", 32, false}};
    for (const auto& c : states) {
        SCOPED_TRACE(c.what);
        exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=" + std::to_string(c.word) + " WHERE HC_ID=7");
        Mailbox::checkPendingOperations(*mail1, *conn, 0, 0);
        const auto packets = sent(link1);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].cmd, "QV.mail.editlock");
        EXPECT_EQ(packets[0].data, (json{{"subscription", "site7"}, {"locked", c.locked}}));
    }
    // Nothing waits on the other server's contract (its web state is no
    // mail lock), and nothing of mail1's goes there.
    Mailbox::checkPendingOperations(*mail2, *conn, 0, 0);
    EXPECT_TRUE(sent(link2).empty());

    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=3, HC_LOCKED_V3=40 WHERE HC_ID=7");
    answer(link2, "QV.mail.editlock.status", {{"subscription", "site7"}, {"status", true}},
        &Mailbox::handleMailboxEditlockStatus);
    EXPECT_EQ(text("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=7"), "40");
    answer(link1, "QV.mail.editlock.status", {{"subscription", "site7"}, {"status", true}},
        &Mailbox::handleMailboxEditlockStatus);
    EXPECT_EQ(text("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=7"), "8");
    // Answered, it is sent no more.
    Mailbox::checkPendingOperations(*mail1, *conn, 0, 0);
    EXPECT_TRUE(sent(link1).empty());
}

// A new mailbox's limit refused (no policy daemon connected yet, say)
// stays due whichever of the two answers comes first, and the next
// sending brings the limit again.
TEST_P(MailboxSync, ARefusedLimitStaysDueInEitherOrderOfTheAnswers)
{
    const json added = {{"name", "info"}, {"domain", "example.org"}, {"status", true}};
    const json refused = {{"mail", "info@example.org"}, {"success", false}, {"detail", "not connected"}};
    for (const bool policyFirst : {true, false}) {
        SCOPED_TRACE(policyFirst ? "policy answer first" : "mailbox answer first");
        exec("DELETE FROM MAILBOXES");
        mailbox(1, "info", 0);
        if (policyFirst)
            answer(link1, "policy.set.status", refused, &Mailbox::handlePolicySetStatus);
        answer(link1, "QV.mail.add.status", added, &Mailbox::handleMailboxAddUpdateStatus);
        if (!policyFirst)
            answer(link1, "policy.set.status", refused, &Mailbox::handlePolicySetStatus);
        EXPECT_NE(std::stoul(status(1)) & 16u, 0u) << status(1);
        sent(link1);
        Mailbox::checkPendingOperations(*mail1, *conn, 0, 0);
        const std::vector<std::string> got = commands(link1);
        EXPECT_NE(std::find(got.begin(), got.end(), "policy.set info@example.org"), got.end());
        answer(link1, "policy.set.status", {{"mail", "info@example.org"}, {"success", true}},
            &Mailbox::handlePolicySetStatus);
        if (!policyFirst)
            answer(link1, "QV.mail.add.status", added, &Mailbox::handleMailboxAddUpdateStatus);
        EXPECT_EQ(status(1), "1");
    }
}

// The policy daemon's answers name an address as the daemon saw it: the
// local part in any case, the domain in Unicode; the row is stored in
// lower case and ASCII. Malformed answers fail and change nothing.
TEST_P(MailboxSync, PolicyAnswersFindTheRowByItsStoredForm)
{
    mailbox(1, "info", 17, "", "", 7, 20, 1, "xn--bcher-kva.example");
    answer(link1, "policy.set.status", {{"mail", "Info@b\xc3\xbc" "cher.example"}, {"success", true}},
        &Mailbox::handlePolicySetStatus);
    EXPECT_EQ(status(1), "1");
    exec("UPDATE MAILBOXES SET MB_STATUS=17 WHERE MB_ID=1");
    answer(link1, "policy.set.status", {{"mail", "info@xn--bcher-kva.example"}, {"success", false}, {"detail", "x"}},
        &Mailbox::handlePolicySetStatus);
    EXPECT_EQ(status(1), "19");
    for (json bad : {json{{"success", true}}, json{{"mail", "info@xn--bcher-kva.example"}},
             json{{"mail", "info@xn--bcher-kva.example"}, {"success", false}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(answer(link1, "policy.set.status", bad, &Mailbox::handlePolicySetStatus), json::exception);
    }
    EXPECT_THROW(answer(link1, "policy.remove.status", {{"mail", "no-at-sign"}, {"success", true}},
                     &Mailbox::handlePolicyRemoveStatus),
        std::runtime_error);
    EXPECT_EQ(status(1), "19");

    // The daemon's verdict on a mailbox.
    Mailbox::updatePolicyBlockedStatus(*conn, 1, true, 99);
    EXPECT_EQ(text("SELECT MB_LIMIT_STATUS, COUNT(MB_LIMIT_LASTBLOCKED), MB_LIMIT_BLOCKCOUNT FROM MAILBOXES GROUP BY "
                   "MB_LIMIT_STATUS, MB_LIMIT_BLOCKCOUNT"),
        "1:1:0");
    Mailbox::updatePolicyBlockedStatus(*conn, 1, false, 4);
    EXPECT_EQ(text("SELECT MB_LIMIT_STATUS, MB_LIMIT_BLOCKCOUNT FROM MAILBOXES"), "0:4");
}

// Bulk removal and parking tell the agents once the caller's transaction
// committed, and nothing when it rolls back; every row is marked, and the
// rows of an agent that is away wait for its login's pending check.
TEST_P(MailboxSync, BulkRemovalAndParkingTellTheAgentsAfterTheCommit)
{
    EXPECT_TRUE(Mailbox::deleteBy(*conn, 7, 0, 0, false));
    EXPECT_TRUE(sent(link1).empty());

    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (1, 'example.org', 7)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (5, 1, '')");
    mailbox(1, "box", 1, ", MB_SUBDOMAINID", ", 5");
    mailbox(2, "fwd", 1, ", MB_SUBDOMAINID", ", 5", 7, 20, 0);
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (1, 'a1', 0), (1, 'a2', 3)");
    exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (2, 't@example.net', 0)");

    // A host's removal that fails after its addresses were marked: the
    // agent is told nothing and the rows are as they were.
    {
        DB::Transaction tx(*conn);
        EXPECT_FALSE(Mailbox::deleteBy(*conn, 0, 5, 1, true));
        EXPECT_FALSE(Mailbox::deleteBy(*conn, 0, 5, 2, false));
        EXPECT_TRUE(sent(link1).empty()) << "sent inside the transaction";
        tx.rollback();
    }
    EXPECT_TRUE(sent(link1).empty()) << "sent after a rollback";
    EXPECT_EQ(text("SELECT MB_ID, MB_STATUS, COALESCE(MB_SUBDOMAINID, 0) FROM MAILBOXES ORDER BY MB_ID"),
        "1:1:5;2:1:5");

    // The subdomain's mailboxes are parked, then its forward-only
    // addresses deleted; the hourly limits of both go from the policy
    // service.
    {
        DB::Transaction tx(*conn);
        EXPECT_FALSE(Mailbox::deleteBy(*conn, 0, 5, 1, true));
        EXPECT_FALSE(Mailbox::deleteBy(*conn, 0, 5, 2, false));
        EXPECT_TRUE(sent(link1).empty()) << "sent inside the transaction";
        tx.commit();
    }
    const auto packets = sent(link1);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0], (Sent{"policy.remove", 0, {{"mail", "box@example.org"}}}));
    EXPECT_EQ(packets[1], (Sent{"QV.mail.edit", 0,
                              {{"name", "box"}, {"domain", "example.org"}, {"contract", "site7"}, {"id", "1"},
                                  {"parking", true}, {"mailbox", true}}}));
    EXPECT_EQ(packets[2], (Sent{"policy.remove", 0, {{"mail", "fwd@example.org"}}}));
    EXPECT_EQ(packets[3], (Sent{"QV.mail.delete", 0,
                              {{"name", "fwd"}, {"domain", "example.org"}, {"contract", "site7"}, {"id", "2"}}}));
    EXPECT_EQ(text("SELECT MB_ID, MB_STATUS, COALESCE(MB_SUBDOMAINID, 0) FROM MAILBOXES ORDER BY MB_ID"),
        "1:9:0;2:5:0");
    // The deletion ends with its answer alone (no policy bit); the parked
    // mailbox stays, in sync, without a host.
    answer(link1, "QV.mail.delete.status", {{"name", "fwd"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxDeleteStatus);
    answer(link1, "QV.mail.edit.status", {{"name", "box"}, {"domain", "example.org"}, {"status", true}},
        &Mailbox::handleMailboxAddUpdateStatus);
    EXPECT_EQ(text("SELECT MB_ID, MB_STATUS FROM MAILBOXES ORDER BY MB_ID"), "1:1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILFORWARDS"), "0");

    // A contract's addresses on two servers, the second one's agent away,
    // outside any transaction: all are marked, the first server's go out,
    // the second's stay marked for its agent's login.
    exec("DELETE FROM MAILALIASES");
    exec("DELETE FROM MAILBOXES");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE, MS_OUTBOUND_LIMIT) VALUES "
         "(31, 3, 1, 1, 0, 0)");
    mailbox(1, "first", 1);
    mailbox(2, "second", 1, "", "", 7, 31);
    mailbox(3, "third", 1);
    Server::disconnect(link2.conn);
    EXPECT_FALSE(Mailbox::deleteBy(*conn, 7, 0, 0, false));
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"policy.remove first@example.org", "QV.mail.delete",
                                   "policy.remove third@example.org", "QV.mail.delete"}));
    EXPECT_EQ(text("SELECT MB_ID, MB_STATUS FROM MAILBOXES ORDER BY MB_ID"), "1:5;2:5;3:5");
}

QV_ON_BOTH_BACKENDS(MailboxSync);

} // namespace

} // namespace mailboxsync_test
