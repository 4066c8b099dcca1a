// Hosting contracts and their agents, on SQLite and on the private MariaDB
// server: the configuration a change sends, the agent's answers and reports,
// removal, and the configuration document the agent reads.

#include "Objects/AccountsFixture.h"

#include "server/Objects/Changes/ContractChange.h"

using json = nlohmann::json;
using Objects::Account;
using Objects::ContractChange;

namespace {

// The contracts' fixture under the name of this file's tests.
class AccountAgent : public account_test::Accounts {};

// A self-signed certificate, with an OCSP responder named when asked.
std::string selfSignedPem(const char* name, bool withOcsp)
{
    // The key and the serial-1 certificate are made afresh on each call, so two calls with the
    // same name give different PEM texts. A caller that wants to compare has to keep the returned
    // string.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 counts versions from zero, so 2 means version 3, the one that may carry extensions
    // such as the OCSP entry below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from now until 86400 seconds, one day, later.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // The returned name belongs to the certificate: entries added to it change x directly, and it
    // must not be freed here.
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Setting the issuer copies the name, so this has to follow the CN entry; earlier, the issuer
    // would be an empty name and would differ from the subject.
    X509_set_issuer_name(x, subject);
    if (withOcsp) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Issuer and subject are both x, as befits a self-signed certificate.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_info_access, "OCSP;URI:http://ocsp.example.org");
        // The certificate takes its own copy of the extension, which is why ext is freed right
        // after; -1 appends it at the end.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a
    // change made after it would leave a signature that no longer matches.
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // data points into the buffer of the BIO, so the string has to copy the bytes before BIO_free
    // releases them.
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

} // namespace

// Three answers go to the same marked contract. Server 2 with success and server 1 with failure
// both leave the row; server 1 with success removes it. The order matters, since the last answer
// takes away what the first two are checked on.
TEST_P(AccountAgent, OnlyTheContractsOwnServerFinishesItsDeletion)
{
    uint64_t id = rawContract("gone", "");
    // Marks the contract deleted and makes it a tree of its own: it is its own root, and the edges
    // 1 and 2 enclose nothing, so no contract below it holds up the removal.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1, HC_RCIDROOT=" + std::to_string(id) +
         ", HC_RCIDLEFT=1, HC_RCIDRIGHT=2 WHERE HC_ID=" + std::to_string(id));
    ContractChange::deletionStatus(*conn, 2, {{"name", "gone"}, {"status", true}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='gone'"), 1u);
    ContractChange::deletionStatus(*conn, 1, {{"name", "gone"}, {"status", false}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='gone'"), 1u);
    ContractChange::deletionStatus(*conn, 1, {{"name", "gone"}, {"status", true}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='gone'"), 0u);
    // The permissions that customers hold on the contract have to go with it, or rows would be
    // left that point to an id that no longer exists.
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=" +
                     std::to_string(id)),
              0u);
    // Hostile or malformed answers change nothing and do not crash.
    EXPECT_NO_THROW(ContractChange::deletionStatus(*conn, 1, json::array()));
    EXPECT_NO_THROW(ContractChange::deletionStatus(*conn, 1, {{"other", 1}}));
    // A missing name is passed over quietly, but a name of the wrong type throws the JSON
    // library's exception, so a caller of deletionStatus has to be prepared for one.
    EXPECT_THROW(ContractChange::deletionStatus(*conn, 1, {{"name", 5}, {"status", true}}), json::exception);
}

// A plan's change reaches the web server of every contract that follows it:
// the save marks the configuration, the follow-up after the commit sends it.
TEST_P(AccountAgent, APlanChangeSendsTheConfigurationOfItsContracts)
{
    // The templateId ties the contract to plan 1, the plan changed further down.
    Account a = create(admin, {{"name", "follower"}, {"webserver", "web1"}, {"webspace", 10}, {"templateId", 1}}, 1);
    // The reported home becomes the contract's path. WebServerDocument::build gives null for a
    // contract without a path, so without this answer there would be no configuration to send.
    Objects::FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status",
                                       {{"name", "follower"}, {"status", true}, {"home", "/srv/follower"}});
    std::mutex m;
    std::vector<std::pair<std::string, json>> sent;
    // Stands in for the connection to the agents: each packet is recorded with its command and
    // parsed body, and true tells the outbox that it was delivered. The lambda refers to the local
    // mutex and vector, so it must not be called once they are gone.
    Objects::AgentOutbox::setLink([&](uint64_t, const QvcpPacket& packet) {
        std::lock_guard<std::mutex> lock(m);
        const auto& data = packet.getData();
        sent.emplace_back(packet.getCmd(), json::parse(data.begin(), data.end()));
        return true;
    });
    // Sends what the creation left pending. Setting the counter to 0 and emptying the list
    // afterwards makes sure that whatever shows up later stems from the plan's change.
    Account::checkPendingOperations(*conn, 0, 0, 0, 0);
    exec("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0 WHERE HC_NAME='follower'");
    sent.clear();

    Objects::Template plan(*conn, admin, 1, true);
    plan.php("no");
    // The save runs inside a transaction and just raises HC_UPDATESTATUS of the following
    // contracts. A packet cannot be taken back by a rollback, so sending is left to
    // templateChanged after the commit.
    DB::Transaction guard(*conn);
    ASSERT_EQ(errorsOf([&] { plan.save(*conn, admin); }), "<no error>");
    guard.commit();
    EXPECT_GT(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='follower'"), 0u);
    EXPECT_TRUE(sent.empty());
    ContractChange::templateChanged(*conn, plan);
    // The link is taken out before the first ASSERT below, which may leave the test early while
    // the lambda still refers to its locals.
    Objects::AgentOutbox::setLink(nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "QV.web.vhostConfig");
    EXPECT_EQ(sent[0].second.at("name"), "follower");
    // The contract's own row was not edited: the 0 comes from the plan's new "no", where the
    // plan's FPM would give 4.
    EXPECT_EQ(sent[0].second.at("hasPHP"), 0);
}

// Follows one pending change through its whole life: held back while the agent is away, sent when
// it reports, and cleared by an answer that matches in server, success and updatestatus. Each
// answer that fails one of these is tried first, while the change is still pending.
TEST_P(AccountAgent, PendingConfigurationWaitsForTheAgentAndItsAnswerClearsIt)
{
    Account a = create(admin, {{"name", "site"}, {"webserver", "web1"}, {"webspace", 10}, {"templateId", 1}}, 1);
    // Saving made the system user on the server named in the input.
    EXPECT_EQ(a.getSystemUserLogin(), "site");
    // The web server's agent made the system user at /srv/site.
    Objects::FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status",
                                       {{"name", "site"}, {"status", true}, {"home", "/srv/site"}});
    // 5 is 1 + 4. The successful answer at the end takes away the 4 and leaves the 1, so the
    // pending part is settled while the web space stays locked.
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=5 WHERE HC_NAME='site'");
    std::mutex m;
    std::set<uint64_t> connected;
    std::vector<std::tuple<uint64_t, std::string, json, unsigned>> sent;
    // Unlike a link that accepts everything, this one returns false for a server not in the
    // connected set, which is how the outbox learns that the agent cannot be reached.
    Objects::AgentOutbox::setLink([&](uint64_t server, const QvcpPacket& packet) {
        std::lock_guard<std::mutex> lock(m);
        if (!connected.count(server))
            return false;
        const auto& data = packet.getData();
        sent.emplace_back(server, packet.getCmd(), json::parse(data.begin(), data.end()), packet.getTaskId());
        return true;
    });
    // Agent stopped: the change stays pending.
    Account::checkPendingOperations(*conn, 0, 0, 0, 0);
    EXPECT_TRUE(sent.empty());
    // A failed delivery must not touch the counter, or the change would be lost for the agent's
    // next login.
    EXPECT_GT(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 0u);
    // The agent logs in again: its report runs the check.
    connected.insert(1);
    // Limited to server 1, which has just reported; the 7 is the task under which the packets go
    // out and is found again as the packet's task id below.
    Account::checkPendingOperations(*conn, 1, 0, 0, 7);
    // The configuration, then the locked web space's crontab.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<1>(sent[1]), "QV.cron.update");
    EXPECT_EQ(std::get<0>(sent[1]), 1u);
    // The names are references into sent[0], so the list may not be emptied before the last of
    // them has been used.
    const auto& [server, cmd, doc, task] = sent[0];
    EXPECT_EQ(server, 1u);
    EXPECT_EQ(cmd, "QV.web.vhostConfig");
    EXPECT_EQ(task, 7u);
    EXPECT_EQ(doc.at("name"), "site");
    EXPECT_EQ(doc.at("user"), "site");
    EXPECT_EQ(doc.at("path"), "/srv/site");
    EXPECT_EQ(doc.at("hasPHP"), 4); // the plan's FPM
    // Nothing on the host acts on the contract's log rotation.
    EXPECT_FALSE(doc.contains("logrotate"));
    EXPECT_EQ(doc.at("suspended"), false); // HC_LOCKED_V3 5: locked web space, change pending
    // The number in the document is the counter as it stood when the document was built. The agent
    // returns it, which lets the server tell an answer to the current configuration from one to an
    // earlier document.
    const int64_t status = doc.at("updatestatus");
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));

    // An answer from another server, or for an older document, clears nothing.
    Objects::WebServerDocument::booked(*conn, 2, {{"name", "site"}, {"status", true}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));
    // One less than the current number stands for an answer that was still on its way when another
    // change came. Accepting it would mark the newer change as done although the agent has not
    // seen it.
    Objects::WebServerDocument::booked(*conn, 1, {{"name", "site"}, {"status", true}, {"updatestatus", status - 1}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));
    // The number matches but the agent failed to apply the document, so the change stays due.
    Objects::WebServerDocument::booked(*conn, 1, {{"name", "site"}, {"status", false}, {"updatestatus", status}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));
    Objects::WebServerDocument::booked(*conn, 1, {{"name", "site"}, {"status", true}, {"updatestatus", status}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 0u);
    // 5 has become 1: the answer settles the pending change and does not unlock the web space.
    EXPECT_EQ(number("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 1u);
    // Nothing is due any more.
    sent.clear();
    Account::checkPendingOperations(*conn, 0, 0, 0, 0);
    EXPECT_TRUE(sent.empty());
    // Malformed answers are refused without writing.
    EXPECT_NO_THROW(Objects::WebServerDocument::booked(*conn, 1, json::object()));
    // With a name but no status the answer throws instead of counting as a success or a failure.
    EXPECT_THROW(Objects::WebServerDocument::booked(*conn, 1, {{"name", "site"}}), json::exception);
    Objects::AgentOutbox::setLink(nullptr);
}

// The contract itself is left alone between the builds; the lock sits on the customer who holds
// it. The document must therefore take the customer's state from the database at each build, not
// from something stored with the contract.
TEST_P(AccountAgent, ASuspendedCustomerAboveSuspendsTheWebConfiguration)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    Account a = create(admin, {{"name", "susp"}, {"webspace", 10}}, r);
    // No agent reports a home in this test, so the path is written by hand; without it the build
    // would give null, which the last check shows.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/srv/susp' WHERE HC_NAME='susp'");
    EXPECT_EQ(Objects::WebServerDocument::build(*conn, a.getId()).at("suspended"), false);
    exec("UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=" + std::to_string(r));
    EXPECT_EQ(Objects::WebServerDocument::build(*conn, a.getId()).at("suspended"), true);
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH=NULL WHERE HC_NAME='susp'");
    // Null, not a partial document, tells the caller that there is nothing to send yet.
    EXPECT_TRUE(Objects::WebServerDocument::build(*conn, a.getId()).is_null());
}

TEST_P(AccountAgent, TheAnswerSetsTheWebServerStatusAndRuntimesAndAppsAreListed)
{
    Account a = create(admin, {{"name", "web7x"}, {"webspace", 10}, {"webserver", "web1"}, {"php", "FPM"}}, 1);
    EXPECT_EQ(a.getServerId(), 1u) << "the server named at creation";
    // The name is split for sorting into its leading letters and the number after them: web7x
    // gives web and 7, and the x is left out. With the number apart, web7 can sort before web10.
    EXPECT_EQ(text("SELECT HC_SORT1 || '/' || HC_SORT2 FROM HOSTINGCONTRACTS WHERE HC_NAME='web7x'"), "web/7");
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
    // Reads without a WHERE because the table holds a single row here. COALESCE keeps a missing
    // message from turning the whole joined text into NULL.
    auto status = [&] { return text("SELECT WS_STATUS || '/' || COALESCE(WS_STATUSMSG, '') FROM WEBSERVERS"); };
    // The cases build on each other, since they write to the same row. The second leaves 4 with an
    // empty message, and the 4/ expected of the next two means that they changed nothing; in
    // another order they would prove less.
    struct Answer {
        const char* what;
        json data;
        uint64_t server;
        const char* expected;
    } answers[] = {
        {"success without a message", {{"name", "web7x"}, {"status", true}, {"server", "apache"}}, 1,
         "3/Configuration ok."},
        {"failure keeps its empty message", {{"name", "web7x"}, {"status", false}, {"server", "apache"}}, 1, "4/"},
        {"another server's program of that name", {{"name", "x"}, {"status", true}, {"server", "apache"}}, 2, "4/"},
        {"no program named", {{"name", "web7x"}, {"status", true}, {"msg", "fine"}}, 1, "4/"},
        {"an unknown contract still sets the status", {{"name", "nope"}, {"status", true}, {"server", "apache"},
                                                        {"msg", "fine"}}, 1, "3/fine"},
    };
    for (const auto& k : answers) {
        // Adds the case's description to a failure message, as the same line checks all cases.
        SCOPED_TRACE(k.what);
        Objects::WebServerDocument::booked(*conn, k.server, k.data);
        EXPECT_EQ(status(), k.expected);
    }
    // Converts a freshly loaded contract, so the name comes from the stored server and not from
    // the object that was created with it.
    EXPECT_EQ(json(Account(*conn, "web7x", "en")).at("webserver"), "web1") << "its server as the input names it";

    // Runtimes: FPM needs API bit 2; restricted ones only when kept.
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_VERSION, WR_FOUND, WR_API, WR_PRIO) VALUES "
         "(1, 1, 'php82', '8.2', 1, 3, 0)");
    // Its WR_API of 1 lacks bit 2, while the 3 of php82 is 1 + 2 and has it. So php74 drops out of
    // the list for FPM and appears once PHP is off.
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_VERSION, WR_FOUND, WR_API, WR_PRIO) VALUES "
         "(2, 1, 'php74', '7.4', 1, 1, 1)");
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_VERSION, WR_FOUND, WR_API, WR_PRIO, "
         "WR_RESTRICTED) VALUES (3, 1, 'php56', '5.6', 1, 3, 2, 1)");
    // WR_FOUND is 0, so php83 appears in none of the lists below although its API value would suit
    // FPM.
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_VERSION, WR_FOUND, WR_API, WR_PRIO) VALUES "
         "(4, 1, 'php83', '8.3', 0, 3, 3)");
    // Boils a list down to its codes, with a star on the default entry. An entry without the
    // default member counts as not default, so the member may be left out.
    auto codes = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& r : list)
            out.push_back(r.at("code").get<std::string>() + (r.value("default", false) ? "*" : ""));
        return out;
    };
    Account fpm(*conn, "web7x", "en");
    EXPECT_EQ(codes(fpm.getPhpVersions(*conn, 0)), (std::vector<std::string>{"php82*"}));
    // The 3 is the WR_ID of php56: a restricted runtime is offered when it is the one to be kept,
    // as for a host that already uses it.
    EXPECT_EQ(codes(fpm.getPhpVersions(*conn, 3)), (std::vector<std::string>{"php82*", "php56"}));
    exec("UPDATE HOSTINGCONTRACTS SET HC_PHP=0 WHERE HC_NAME='web7x'");
    // Loaded again because fpm still holds the PHP mode it read before the update.
    Account none(*conn, "web7x", "en");
    EXPECT_EQ(codes(none.getPhpVersions(*conn, 0)), (std::vector<std::string>{"php82*", "php74"}));
    // Raising the priority number from 0 to 5 puts php82 behind php74, which has 1. The star goes
    // from php82 but does not pass to php74, so being first in the list is not what makes a
    // default.
    exec("UPDATE WEBRUNTIMES SET WR_PRIO=5 WHERE WR_ID=1");
    EXPECT_EQ(codes(none.getPhpVersions(*conn, 0)), (std::vector<std::string>{"php74", "php82"}))
        << "a first runtime that is not the default carries no mark";
    // The owner may override what the default template opens to it.
    const auto settings = none.loadAvailablePhpSettings(*conn, admin, "");
    EXPECT_TRUE(std::any_of(settings.begin(), settings.end(),
                            [](const auto& s) { return s->getName() == "allow_url_fopen"; }));

    exec("INSERT INTO APPREPO (AR_ID, AR_REV, AR_NAME, AR_ICON) VALUES (1, 1, 'Wiki', 'w'), (2, 1, 'Blog', 'b')");
    const std::string id = std::to_string(a.getId());
    // Status 10 is listed and the 3 of the app named half is not. wiki1 is inserted before blog1
    // but expected after it, so the list does not simply follow the order of the rows.
    exec("INSERT INTO APPS (APP_CONTRACTID, APP_NAME, APP_APPID, APP_STATUS) VALUES (" + id + ", 'wiki1', 1, 10), (" +
         id + ", 'blog1', 2, 10), (" + id + ", 'half', 2, 3)");
    EXPECT_EQ(none.getAvailableApps(*conn),
              json({{{"id", "blog1"}, {"name", "Blog"}}, {{"id", "wiki1"}, {"name", "Wiki"}}}));
}

// Goes through the ways a contract can leave: refused while another stands on it, at once for a
// reseller contract, in steps while objects are left, and after the agent's answer when a system
// user exists. The steps share one database, so each relies on what the previous one left.
TEST_P(AccountAgent, RemovalMarksAContractAndItsObjectsGoBeforeItsRows)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    // Customer C-1 is created by this caller, so it belongs to the reseller, and its contract can
    // be based on res1.
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", -1}, {"mailaddrs", -1}, {"mailboxes", -1}}, r);
    create(admin, {{"name", "res2"}, {"customers", 1}, {"webspace", 10}}, r);
    create(rUser, {{"name", "below"}, {"resellerAccount", "res1"}, {"webspace", 10}}, c);
    // Two reseller contracts make one reseller entry, so the entry may not simply go with the
    // first contract that is removed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r)), 1u);

    Account res1(*conn, "res1", "en");
    EXPECT_EQ(errorsOf([&] { res1.remove(*conn, admin); }),
              json("There are still accounts existing based on this account."));
    // A reseller contract goes at once; the customer stays a reseller while
    // it has another reseller contract.
    Account res2(*conn, "res2", "en");
    res2.remove(*conn, admin);
    // The object outlives its row; the largest id marks it as no longer standing for a stored
    // contract.
    EXPECT_EQ(res2.getId(), UINT64_MAX);
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='res2'"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r)), 1u);

    std::mutex m;
    std::vector<std::pair<std::string, json>> sent;
    Objects::AgentOutbox::setLink([&](uint64_t, const QvcpPacket& packet) {
        std::lock_guard<std::mutex> lock(m);
        const auto& data = packet.getData();
        sent.emplace_back(packet.getCmd(), json::parse(data.begin(), data.end()));
        return true;
    });
    // Without a server: marked, and gone once its last mailbox is.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=NULL, HC_MAILSERVERID=NULL, HC_DBSERVERID=NULL WHERE "
         "HC_NAME='below'");
    // Loaded after the servers were cleared, so that the object sees none and its removal has no
    // agent to wait for.
    Account below(*conn, "below", "en");
    const uint64_t belowId = below.getId();
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN) VALUES (5, 1, " +
         std::to_string(belowId) + ", 'a', 'example.org')");
    below.remove(*conn, admin);
    EXPECT_EQ(number("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='below'"), 1u);
    // A marked contract counts as gone for loading by name although its row is still there.
    EXPECT_THROW(Account(*conn, "below", "en"), basic_Object::NotFoundException);
    Account::checkPendingOperations(*conn, 0, 0, 0, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='below'"), 1u) << "its mailbox is left";
    exec("DELETE FROM MAILBOXES WHERE MB_ID=5");
    // The event for the contract's last object finishes the removal. It carries the contract's id,
    // since the name can no longer be loaded.
    ContractChange::accountObjectDeleted(*conn, {{"account", belowId}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='below'"), 0u);
    // With below inside, res1 spanned 1 to 4 around the child's 2 and 3. Taking the child out
    // pulls the right edge back to 2, the width of a contract with nothing below it.
    EXPECT_EQ(text("SELECT HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE HC_NAME='res1'"), "2") << "the tree closed up";
    // The last reseller contract gone: the customer is no reseller any more.
    Account last(*conn, "res1", "en");
    last.remove(*conn, admin);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r)), 0u);

    // On a web server with a system user: the web account is removed first.
    create(admin, {{"name", "site"}, {"webspace", 10}, {"webserver", "web1"}}, 1);
    // The path goes into the deletion packet, which tells the agent which directory belongs to the
    // user.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/srv/site' WHERE HC_NAME='site'");
    Account site(*conn, "site", "en");
    // A zone the panel serves (its deletion would have to reach the name
    // servers) and one it does not.
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_DNSSETID) VALUES (9, 'example.net', " +
         std::to_string(site.getId()) + ", 1)");
    // D_DNSSETID 0 is what sets this zone apart from the served one with 1; its subdomain row must
    // go along with it.
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_DNSSETID) VALUES (10, 'example.org', " +
         std::to_string(site.getId()) + ", 0)");
    exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST) VALUES (10, '')");
    // The served zone's removal is journalled for its name servers; both
    // zones go.
    exec("INSERT INTO DNSTEMPLATES (DT_ID) VALUES (1)");
    site.remove(*conn, admin);
    // Drops whatever the removal itself sent, so the single packet counted below is the one the
    // check sends for this contract.
    sent.clear();
    Account::checkPendingOperations(*conn, 0, site.getId(), 0, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "QV.web.deleteAccount");
    EXPECT_EQ(sent[0].second, json({{"name", "site"}, {"path", "/srv/site"}, {"user", "site"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS"), 0u);
    // The zones are gone, but the contract's row has to stay until the agent reports: the answer
    // names the contract, and the row is needed to match it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 1u);
    ContractChange::deletionStatus(*conn, 1, {{"name", "site"}, {"status", true}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 0u);
    // The login goes with the contract, after the agent has confirmed that the system user is
    // gone.
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='site'"), 0u);

    // Bus events that are not what they should be change nothing.
    QvMessageBus::status busStatus{};
    // An array in place of an object, and below it an object without the account member, are both
    // ignored without an exception.
    EXPECT_NO_THROW(ContractChange::handleAccountObjectDeletion(json::array(), busStatus));
    EXPECT_NO_THROW(ContractChange::accountObjectDeleted(*conn, {{"other", 1}}));
    Objects::AgentOutbox::setLink(nullptr);
}

// Two triggers for sending are tried: a report with a time, which picks up counted changes and
// refreshes that are due, and the event that a system user now exists, which releases the work of
// its contract alone.
TEST_P(AccountAgent, TheAgentsReportSendsDueRefreshesAndTheNewSystemUserItsContract)
{
    std::mutex m;
    std::vector<std::string> sent;
    Objects::AgentOutbox::setLink([&](uint64_t, const QvcpPacket& packet) {
        std::lock_guard<std::mutex> lock(m);
        const auto& data = packet.getData();
        // Command and name are joined into one text so that the packets can be sorted and compared
        // as a plain list.
        sent.push_back(packet.getCmd() + " " + json::parse(data.begin(), data.end()).value("name", ""));
        return true;
    });
    for (const char* name : {"due", "later", "counted"}) {
        create(admin, {{"name", name}, {"webspace", 10}, {"webserver", "web1"}}, 1);
        Objects::FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status",
                                           {{"name", name}, {"status", true}, {"home", "/srv/x"}});
        // Brings the three contracts to the same start, with a path and no change pending, so that
        // they differ just in what is set after the loop.
        exec(std::string("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0 WHERE HC_NAME='") + name + "'");
    }
    create(admin, {{"name", "resel"}, {"customers", 3}, {"webspace", 10}, {"webserver", "web1"}}, 1);
    // Each save sent its system user's creation once it was committed; a
    // reseller contract has none.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"QV.web.addAccount counted", "QV.web.addAccount due",
                                              "QV.web.addAccount later"}));
    sent.clear();
    // The reseller contract gets a path, a refresh long due and a pending counter, everything that
    // would make an ordinary contract go out. Its absence from the result is then due to its kind.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/srv/r', HC_REFRESHCFG=1, HC_UPDATESTATUS=5 WHERE HC_NAME='resel'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=21501 WHERE HC_NAME='due'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=21502 WHERE HC_NAME='later'");
    // Has both reasons at once, a pending change and a due refresh, and must still be sent once,
    // not twice.
    exec("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=2, HC_REFRESHCFG=21501 WHERE HC_NAME='counted'");
    // The time is compared inclusively: with 21501, the contract due at 21501 goes out and the one
    // due at 21502 waits.
    Account::checkPendingOperations(*conn, 1, 0, 21501, 0);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"QV.web.vhostConfig counted", "QV.web.vhostConfig due"}));
    // Sending clears the refresh time, or the same configuration would go out again with every
    // report; a time that has not come is kept.
    EXPECT_EQ(text("SELECT COALESCE(HC_REFRESHCFG, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='due'"), "0");
    EXPECT_EQ(text("SELECT HC_REFRESHCFG FROM HOSTINGCONTRACTS WHERE HC_NAME='later'"), "21502");

    // The web server made the system user: its contract's work goes out.
    sent.clear();
    Account later(*conn, "later", "en");
    // The refresh of this contract is still not due, so the counter gives the event something to
    // send.
    exec("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=1 WHERE HC_NAME='later'");
    // Type 0 is the system user; the wrong events before it change one member each, the type and
    // then the id.
    const json created = {{"id", later.getSystemUserId()}, {"accountId", later.getId()}, {"type", 0}};
    ContractChange::ftpAccountCreated(*conn, {{"id", later.getSystemUserId()}, {"accountId", later.getId()}, {"type", 1}});
    EXPECT_TRUE(sent.empty()) << "a virtual FTP account is no system user";
    ContractChange::ftpAccountCreated(*conn, {{"id", 99999}, {"accountId", later.getId()}, {"type", 0}});
    EXPECT_TRUE(sent.empty()) << "no such account";
    ContractChange::ftpAccountCreated(*conn, created);
    EXPECT_EQ(sent, (std::vector<std::string>{"QV.web.vhostConfig later"}));
    EXPECT_THROW(ContractChange::ftpAccountCreated(*conn, {{"id", 1}, {"accountId", 1}, {"type", "0"}}), json::exception);
    Objects::AgentOutbox::setLink(nullptr);
}

// One contract with every kind of virtual host: plain, redirect to HTTPS,
// an application, two certificates on one IP group behind a reverse proxy,
// a disabled domain, protected directories and php.ini settings. The
// certificates are made per run: their PEMs come back for comparison.
account_test::Accounts::EveryHost account_test::Accounts::contractWithEveryVirtualHost()
{
    // FPM gives the hasPHP of 4 that both document tests expect.
    Account a = create(admin, {{"name", "docs"}, {"webspace", 10}, {"webserver", "web1"}, {"php", "FPM"},
                               {"stats", {{"user", "st"}}}},
                       1);
    const std::string id = std::to_string(a.getId());
    // Statistics and log settings are filled in so that their absence from the document is a real
    // result and not for want of data. The statistics subdomain 11 is the www host created further
    // down.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/srv/docs', HC_STATSSOFTWARE=2, HC_STATSSUBDOMAINID=11, "
         "HC_STATSPASSWD='" + Crypt::encrypt(std::string("statpw")) + "', HC_LOG_FILTERV6=3 WHERE HC_ID=" + id);
    exec("INSERT INTO WEBANALYTICS (WA_SERVERID, WA_PATH) VALUES (1, '/var/stats')");
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_HTTP2) VALUES (1, 1, 'nginx', 1)");
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME) VALUES (2, 1, 'apache')");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.1')");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (2, 1, 6, '2001:db8::1')");
    // IG_SERVERID names a row of WEBSERVERS here: the first group is served by nginx, WS_ID 1, and
    // the second by apache, WS_ID 2. IG_SSL 6 is 4 + 2 and gives the ssl_strong and ssl_notls1 of
    // the certificate entries; the second group has 0 and no TLS entry.
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SSL, IG_HTTP2, IG_REVPROXY, IG_SERVERID, IG_CUSTOMERID) VALUES "
         "(1, 'shared', 6, 1, 1, 1, 1)");
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SSL, IG_SERVERID, IG_CUSTOMERID) VALUES (2, 'plain', 0, 2, 1)");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1), (1, 2), (2, 1)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (1, 'example.org', " + id + ")");
    // Subdomain 13 is enabled by nothing of its own but lies in this disabled domain, so x.off.org
    // must not appear among the virtual hosts.
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (2, 'off.org', " + id + ", 0)");
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_FOUND) VALUES (1, 1, 'php82', 1)");
    exec("INSERT INTO APPREPO (AR_ID, AR_REV, AR_NAME, AR_ICON) VALUES (1, 1, 'Wiki', 'w')");
    exec("INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_APPID, APP_STATUS) VALUES (1, " + id +
         ", 'wiki1', 1, 10)");
    const std::string withOcsp = selfSignedPem("example.org", true), without = selfSignedPem("www.example.org", false);
    // Inserts one certificate. The binds carry no index, so their order has to follow :1 to :6.
    auto cert = [&](int certId, const char* name, const std::string& pem, const char* file, int status) {
        auto st = conn->prepare("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_KEY, SSL_FILENAME, SSL_STATUS, "
                                "SSL_CUSTOMERID) VALUES "
                                "(:1, :2, :3, :4, :5, :6, 1)");
        // The bind calls are given addresses, so the numbers and the encrypted key are kept in
        // named variables that live past execute().
        uint32_t idValue = certId, statusValue = status;
        const std::string key = Crypt::encrypt(std::string("KEY-") + name);
        st->bindUInt32(&idValue);
        st->bindString(name);
        st->bindString(pem.c_str());
        st->bindString(key.c_str());
        st->bindString(file);
        st->bindUInt32(&statusValue);
        st->execute();
    };
    // The ids run against the names: b-cert is 1 and a-cert is 2. That way a.pem coming first
    // shows that the entries are ordered by name and not by id.
    cert(1, "b-cert", withOcsp, "b.pem", 2);
    cert(2, "a-cert", without, "a.pem", 2);
    // Status 4 puts the file name in ssl_del, while the two certificates with 2 are delivered.
    cert(3, "old", without, "old.pem", 4);
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID, SD_WEBCONFIG, SD_SSL_WEBCONFIG, "
         "SD_SSL_CERTID, SD_PHPVERSIONID, SD_SSL_HSTS) VALUES (10, 1, NULL, 1, 6, 1, 1, 1, 31536000)");
    // Configuration 2 redirects to the given address, which is passed on unchanged, without the
    // star that 6 adds. The host has no PHP version, so its TLS entry has no php member.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID, SD_WEBCONFIG, SD_WEBDESTINATION, "
         "SD_SSL_WEBCONFIG, SD_SSL_CERTID) VALUES (11, 1, 'www', 1, 2, 'https://example.org/', 1, 2)");
    // In group 2, without TLS: the application's id 1 has to be turned into its name wiki1 as the
    // destination.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID, SD_WEBCONFIG, SD_WEBAPPID, "
         "SD_PHPVERSIONID) VALUES (12, 1, 'app', 2, 5, 1, 1)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID, SD_WEBCONFIG) VALUES (13, 2, 'x', 2, 1)");
    exec("INSERT INTO PWPATHS (PP_ID, PP_CONTRACTID, PP_PATH, PP_TITLE) VALUES (1, " + id + ", '/priv', 'Private')");
    // No row in PWPATHUSERS refers to this path, which makes the case of a protected directory
    // without logins.
    exec("INSERT INTO PWPATHS (PP_ID, PP_CONTRACTID, PP_PATH, PP_TITLE) VALUES (2, " + id + ", '/empty', 'Nobody')");
    exec("INSERT INTO PWUSERS (PU_ID, PU_CONTRACTID, PU_LOGIN, PU_PASSWORD) VALUES (1, " + id + ", 'alice', 'x'), (2, " +
         id + ", 'bob', 'x')");
    exec("INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES (1, 1), (1, 2)");
    // The test's own default template in place of the installation's.
    exec("DELETE FROM PHPTEMPLATES");
    exec("INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID) VALUES (1, 1)");
    // The number and its unit are joined, 128 with unit 2 giving 128M. This is the one variable
    // here with PV_MODIFY set, and the one whose entry carries the o member.
    exec("INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_ORDER, PV_DEF_INT, PV_MODIFY) "
         "VALUES (1, 1, 'memory_limit', 2, 2, 1, 128, 2)");
    // The same variable stands in two rows whose version ranges meet without overlapping, up to
    // 70499 and from 70500. It has to come out as a list with both, where a variable with one row
    // is a single object.
    exec("INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_ORDER, PV_DEF_TXT, PV_VERSION_MIN, "
         "PV_VERSION_MAX) VALUES (2, 1, 'opcache.path', 0, 1, '/tmp', 50000, 70499)");
    exec("INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_ORDER, PV_DEF_TXT, PV_VERSION_MIN) "
         "VALUES (3, 1, 'opcache.path', 0, 2, '/var/tmp', 70500)");
    // Has no counterpart in the expected phpini, so an extension that is switched off must leave
    // no entry.
    exec("INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_ORDER, PV_DEF_TXT, PV_DEF_INT) VALUES "
         "(4, 1, 'extension', 4, 1, 'imagick.so', 0)");
    exec("INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_ORDER, PV_DEF_INT) VALUES (5, 1, "
         "'display_errors', 1, 1, 0)");
    exec("INSERT INTO PHPSETTINGS (PS_PVID, PS_CONTRACTID, PS_TXT) VALUES (3, " + id + ", '')");
    // The contract's setting wins over the template's default: 0 becomes 1 and is written as On.
    exec("INSERT INTO PHPSETTINGS (PS_PVID, PS_CONTRACTID, PS_INT) VALUES (5, " + id + ", 1)");

    return {a.getId(), withOcsp, without};
}

// Checks the document member by member, then builds it twice more under changed conditions: below
// a reseller without PHP, and with a certificate that cannot be read.
TEST_P(AccountAgent, TheConfigurationDocumentDescribesEveryVirtualHost)
{
    const EveryHost c = contractWithEveryVirtualHost();
    const std::string id = std::to_string(c.id);
    const json doc = Objects::WebServerDocument::build(*conn, c.id);
    ASSERT_TRUE(doc.is_object());
    // No statistics program, address filter or shell of the document is
    // acted on by the host: none is sent.
    for (const char* gone : {"webstats", "language", "filterv4", "filterv6", "logrotate", "errorlog", "shell"})
        EXPECT_FALSE(doc.contains(gone)) << gone;
    EXPECT_EQ(doc.at("hasPHP"), 4);
    EXPECT_EQ(doc.at("user"), "docs");
    const json& vhosts = doc.at("vhosts");
    // Five entries: apache for the application, nginx for the plain redirects, nginx once for each
    // of the two certificates, and apache again behind the proxy. The dump shows the whole list
    // when the count is off.
    ASSERT_EQ(vhosts.size(), 5u) << vhosts.dump(1);
    EXPECT_EQ(vhosts[0], json({{"server", "apache"},
                               {"ssl", false},
                               {"domains", {{"app.example.org", {{"type", 5}, {"dest", "wiki1"}, {"php", "php82"}}}}}}));
    EXPECT_EQ(vhosts[1].at("server"), "nginx");
    EXPECT_EQ(vhosts[1].at("domains"),
              json({{"example.org", {{"type", 2}, {"dest", "https://example.org/*"}}},
                    {"www.example.org", {{"type", 2}, {"dest", "https://example.org/"}}}}));
    // One entry per certificate, by certificate name.
    EXPECT_EQ(vhosts[2].at("ssl_filename"), "a.pem");
    EXPECT_EQ(vhosts[2].at("ssl_key"), "KEY-a-cert");
    EXPECT_EQ(vhosts[2].at("domains"), json({{"www.example.org", {{"type", 1}}}}));
    EXPECT_EQ(vhosts[3].at("ssl_filename"), "b.pem");
    // HTTP/2 is switched on both for the nginx program and for the IP group in the test data.
    EXPECT_EQ(vhosts[3].at("http2"), true);
    EXPECT_EQ(vhosts[3].at("ssl_strong"), true);
    EXPECT_EQ(vhosts[3].at("ssl_notls1"), true);
    EXPECT_EQ(vhosts[3].at("domains"),
              json({{"example.org", {{"type", 1}, {"php", "php82"}, {"hsts", 31536000}}}}));
    // Behind the proxy apache gets the hosts as they are served over TLS, type 1 with their PHP,
    // and not the redirects. A request that nginx has already accepted over HTTPS would otherwise
    // be redirected again.
    EXPECT_EQ(vhosts[4], json({{"server", "apache"},
                               {"ssl", false},
                               {"domains",
                                {{"example.org", {{"type", 1}, {"php", "php82"}}}, {"www.example.org", {{"type", 1}}}}}}));
    // The users of a path come in the database's order.
    json pwprotect = doc.at("pwprotect");
    // The contains calls are needed because operator[] on a JSON object that is not const adds a
    // missing key, which would change the very value compared below.
    if (pwprotect.contains("/priv") && pwprotect["/priv"].contains("users"))
        std::sort(pwprotect["/priv"]["users"].begin(), pwprotect["/priv"]["users"].end());
    // A path whose logins are all gone is sent without any, so that the
    // web server keeps it shut.
    EXPECT_EQ(pwprotect, json({{"/empty", {{"title", "Nobody"}, {"users", json::array()}}},
                               {"/priv", {{"title", "Private"}, {"users", {"alice", "bob"}}}}}));
    EXPECT_EQ(doc.at("phpini"),
              json({{"display_errors", {{"value", "On"}, {"t", "b"}}},
                    {"memory_limit", {{"value", "128M"}, {"t", "i"}, {"o", true}}},
                    {"opcache.path",
                     {{{"value", "\"/tmp\""}, {"t", "s"}, {"min", 50000}, {"max", 70499}},
                      {{"value", "None"}, {"t", "s"}, {"min", 70500}}}}}));
    EXPECT_EQ(doc.at("ssl_del"), json({"old.pem"}));

    // A reseller above without PHP takes PHP and php.ini away.
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDROOT=" + id + ", HC_RCIDLEFT=2, HC_RCIDRIGHT=3 WHERE HC_ID=" + id);
    create(admin, {{"name", "upper"}, {"customers", 2}, {"php", "no"}}, 1);
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDROOT=" + id + ", HC_RCIDLEFT=1, HC_RCIDRIGHT=4 WHERE HC_NAME='upper'");
    const json limited = Objects::WebServerDocument::build(*conn, c.id);
    // The contract's own FPM setting is unchanged, so the limit is worked out from the contracts
    // above at each build. The phpini member is left out altogether, not sent empty.
    EXPECT_EQ(limited.at("hasPHP"), 0);
    EXPECT_FALSE(limited.contains("phpini"));
    // A certificate that is no certificate ends the build.
    auto broken = conn->prepare("UPDATE SSLCERTS SET SSL_CRT=:1 WHERE SSL_ID=1");
    broken->bindString("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    broken->execute();
    // One unreadable certificate stops the whole document, so the agent does not get a
    // configuration in which a host is silently missing.
    EXPECT_ANY_THROW(Objects::WebServerDocument::build(*conn, c.id));
}

// The whole document as the agent's scripts read it, so that a change to
// how it is built shows as the member it moved, added or lost.
TEST_P(AccountAgent, TheConfigurationDocumentStaysWhatTheAgentReads)
{
    const EveryHost c = contractWithEveryVirtualHost();
    json doc = Objects::WebServerDocument::build(*conn, c.id);
    ASSERT_TRUE(doc.is_object());
    // The certificates differ from run to run, so each PEM is replaced by a fixed text before the
    // comparison. Which of the two it was stays visible, so a certificate in the wrong entry still
    // shows.
    for (auto& vhost : doc.at("vhosts")) {
        if (!vhost.contains("ssl_crt"))
            continue;
        // A copy, since the member it comes from is overwritten two statements later.
        const std::string pem = vhost["ssl_crt"];
        ASSERT_TRUE(pem == c.ocspPem || pem == c.plainPem) << pem;
        vhost["ssl_crt"] = pem == c.ocspPem ? "<example.org>" : "<www.example.org>";
    }
    // The users of a path come in the database's order.
    auto& users = doc.at("pwprotect").at("/priv").at("users");
    std::sort(users.begin(), users.end());
    // The JSON library writes object members in the order of their keys, so the text does not
    // depend on the order in which they were added. Arrays keep theirs, which makes the order of
    // vhosts part of what is checked. The argument 1 indents by one space per level, as in the
    // literal. The updatestatus of 1 comes from the creation, as the statements after it do not
    // touch the counter.
    EXPECT_EQ(doc.dump(1), R"({
 "cmd": "update",
 "hasCGI": false,
 "hasPHP": 4,
 "hasSSI": false,
 "name": "docs",
 "path": "/srv/docs",
 "phpini": {
  "display_errors": {
   "t": "b",
   "value": "On"
  },
  "memory_limit": {
   "o": true,
   "t": "i",
   "value": "128M"
  },
  "opcache.path": [
   {
    "max": 70499,
    "min": 50000,
    "t": "s",
    "value": "\"/tmp\""
   },
   {
    "min": 70500,
    "t": "s",
    "value": "None"
   }
  ]
 },
 "pwprotect": {
  "/empty": {
   "title": "Nobody",
   "users": []
  },
  "/priv": {
   "title": "Private",
   "users": [
    "alice",
    "bob"
   ]
  }
 },
 "ssl_del": [
  "old.pem"
 ],
 "suspended": false,
 "updatestatus": 1,
 "user": "docs",
 "vhosts": [
  {
   "domains": {
    "app.example.org": {
     "dest": "wiki1",
     "php": "php82",
     "type": 5
    }
   },
   "server": "apache",
   "ssl": false
  },
  {
   "domains": {
    "example.org": {
     "dest": "https://example.org/*",
     "type": 2
    },
    "www.example.org": {
     "dest": "https://example.org/",
     "type": 2
    }
   },
   "server": "nginx",
   "ssl": false
  },
  {
   "domains": {
    "www.example.org": {
     "type": 1
    }
   },
   "http2": true,
   "server": "nginx",
   "ssl": true,
   "ssl_crt": "<www.example.org>",
   "ssl_filename": "a.pem",
   "ssl_key": "KEY-a-cert",
   "ssl_notls1": true,
   "ssl_strong": true
  },
  {
   "domains": {
    "example.org": {
     "hsts": 31536000,
     "php": "php82",
     "type": 1
    }
   },
   "http2": true,
   "server": "nginx",
   "ssl": true,
   "ssl_crt": "<example.org>",
   "ssl_filename": "b.pem",
   "ssl_key": "KEY-b-cert",
   "ssl_notls1": true,
   "ssl_strong": true
  },
  {
   "domains": {
    "example.org": {
     "php": "php82",
     "type": 1
    },
    "www.example.org": {
     "type": 1
    }
   },
   "server": "apache",
   "ssl": false
  }
 ]
})");
}

// Tests written with TEST_P run once they are instantiated with parameters; this does it for the
// whole class, so each test above has to hold on either database.
QV_ON_BOTH_BACKENDS(AccountAgent);
