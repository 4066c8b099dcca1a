// Certificate jobs on SQLite and MariaDB: the job record and what its save
// writes, the driver's pass, the HTTP file validations between the panel
// and two logged-in agents (each answer acts on its own server's rows
// only), the challenges a certificate module may hand over (nothing outside
// the challenge directory), and the module's answers through a module
// double run as a real child process.

#include "Objects/TlsCertPki.h"
#include "ServiceObjectFixture.h"
#include "LoopThread.h"
#include "TestSupport.h"

#include "common/Crypt.h"
#include "common/ProcessManager.h"
#include "server/Certwright.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDv.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsLog.h"
#include "server/Objects/Tls/TlsProduct.h"

#include "libtessel/DB/DBException.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace tlsjob_test {

namespace {

using json = nlohmann::json;
using Objects::TlsJob;
using Objects::TlsProduct;

const char* const kDir = "/.well-known/acme-challenge";

class TlsJobs : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID) VALUES (10, 'a', 1)",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID) VALUES (11, 'b', 1)",
                 "INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (10, 'example.test')",
                 "INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (11, 'example.test')",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME) VALUES (20, 2, 'apache')",
                 "INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID, IG_SERVICE) VALUES (30, 'g', 20, 1, "
                 "1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN) VALUES (40, 'example.test', 'example.test')",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (41, 40, '', 30)",
             })
            exec(sql);
    }

    void exec(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
    }

    // A stored job of the certificate in the state.
    uint64_t job(uint64_t cert, int state, const std::string& extra = "", const std::string& values = "")
    {
        exec("INSERT INTO TLSJOBS (TJ_SSLID, TJ_REQUESTED, TJ_STATUS" + extra + ") VALUES (" + std::to_string(cert) +
             ", '2026-01-01 00:00:00', " + std::to_string(state) + values + ")");
        return conn->lastInsertId();
    }

    std::shared_ptr<TlsJob> load(uint64_t id)
    {
        auto s = conn->prepare(("SELECT * FROM TLSJOBS WHERE TJ_ID=" + std::to_string(id)).c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return nullptr;
        return std::make_shared<TlsJob>(row);
    }

    // A validation row of the certificate for example.test, placed on the
    // server (0: not placed).
    void fileRow(uint64_t cert, const std::string& file, uint64_t server, bool confirmed = false)
    {
        exec("INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
             "SFA_CONFIRMED, SFA_SERVERID) VALUES (" +
             std::to_string(cert) + ", 'example.test', '" + file + "', '" + kDir + "', '" + file +
             ".thumb', '2026-01-01 00:00:00', " + (confirmed ? "'2026-01-01 00:00:01'" : "NULL") + ", " +
             (server ? std::to_string(server) : "NULL") + ")");
    }

    json answer(const std::string& file, bool status)
    {
        return {{"domain", "example.test"}, {"path", kDir}, {"filename", file}, {"status", status}};
    }
};

TEST_P(TlsJobs, ASecondJobOfACertificateIsRefusedAndASaveWritesOnlyWhatChanged)
{
    Objects::TlsCert cert(*conn, 10, "en");
    TlsJob first(cert);
    first.save(*conn);
    const uint64_t id = first.getId();
    ASSERT_NE(id, 0u);
    first.save(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "1");
    EXPECT_EQ(first.getId(), id);
    TlsJob second(cert);
    try {
        second.save(*conn);
        ADD_FAILURE() << "a second job was stored";
    } catch (const basic_Object::ObjectExistsException& e) {
        EXPECT_STREQ(e.what(), "tlsjob already exists");
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "1");

    // What a save writes, from a job in state 1 with an order step mark
    // and an old message.
    struct Case {
        const char* what;
        std::function<void(TlsJob&)> change;
        const char* expected; // state:message:processing set
    } cases[] = {
        {"retry only clears the mark", [](TlsJob& j) { Date d; d.addHMS(1, 0, 0); j.setRetry(d); }, "1:old:0"},
        {"message only keeps the mark", [](TlsJob& j) { j.setError(false, "new"); }, "1:new:1"},
        {"a working state clears the message", [](TlsJob& j) { j.setError(false, "x"); j.setState(TlsJob::STATE_WAIT_VALIDATION); }, "2::0"},
        {"a fatal error keeps its text", [](TlsJob& j) { j.setError(true, "gone"); }, "-1:gone:0"},
        {"a fatal error without text keeps the old one", [](TlsJob& j) { j.setError(true, ""); }, "-1:old:0"},
        {"nothing marked writes nothing", [](TlsJob& j) { j.setError(false, ""); j.setState(TlsJob::STATE_PREPARE_VALIDATION); }, "1:old:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE TLSJOBS SET TJ_STATUS=1, TJ_MESSAGE='old', TJ_PROCESSING='2026-01-01 00:00:00', TJ_RETRY=NULL");
        auto j = load(id);
        c.change(*j);
        j->save(*conn);
        EXPECT_EQ(text("SELECT TJ_STATUS, TJ_MESSAGE FROM TLSJOBS") + ":" +
                      text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_PROCESSING IS NOT NULL"),
                  c.expected);
    }
}

TEST_P(TlsJobs, TwoCreatorsAtOnceStoreOneJobForACertificate)
{
    for (int round = 0; round < 5; ++round) {
        exec("DELETE FROM TLSJOBS");
        std::atomic<int> refused{0};
        auto create = [&] {
            DB::Connection c = DbPool::getConnection();
            Objects::TlsCert cert(c, 10, "en");
            TlsJob j(cert);
            try {
                j.save(c);
            } catch (const basic_Object::ObjectExistsException&) {
                ++refused;
            }
        };
        std::thread a(create), b(create);
        a.join();
        b.join();
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "1");
        EXPECT_EQ(refused.load(), 1);
    }
}

TEST_P(TlsJobs, TheJsonFormShowsStateAndOnlyTheDatesThatAreSet)
{
    Objects::TlsCert cert(*conn, 10, "en");
    const json fresh = TlsJob(cert);
    EXPECT_EQ(fresh, (json{{"certId", 10}, {"id", 0}, {"status", "not-started"}})) << fresh.dump();
    const uint64_t id = job(11, -1, ", TJ_MESSAGE, TJ_RETRY", ", 'boom', '2026-03-01 12:00:05'");
    const json failed = *load(id);
    EXPECT_EQ(failed.value("status", ""), "error");
    EXPECT_EQ(failed.value("message", ""), "boom");
    EXPECT_EQ(failed.value("retry", ""), "2026-03-01T12:00:05Z");
    EXPECT_EQ(failed.value("requested", ""), "2026-01-01T00:00:00Z");
    // Order data that is not JSON makes the job unloadable, not a crash.
    exec("UPDATE TLSJOBS SET TJ_DATA='{not json' WHERE TJ_ID=" + std::to_string(id));
    EXPECT_THROW(load(id), nlohmann::json::exception);
}

TEST_P(TlsJobs, APassDeletesFinishedAndExpiredJobsAndNeverTakesAFailedOne)
{
    job(10, 5);
    job(11, 2, ", TJ_EXPIRE", ", '2020-01-01 00:00:00'");
    TlsJob::checkPendingOperations(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "0");

    // A failed job stays as it is; a job whose certificate has no product
    // is passed over (the pass ends instead of taking it again and again).
    const uint64_t failed = job(10, -1, ", TJ_MESSAGE", ", 'kept'");
    const uint64_t waiting = job(11, 0);
    TlsJob::checkPendingOperations(*conn);
    EXPECT_EQ(text("SELECT TJ_ID, TJ_STATUS, TJ_MESSAGE FROM TLSJOBS ORDER BY TJ_ID"),
              std::to_string(failed) + ":-1:kept;" + std::to_string(waiting) + ":0:<null>");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_PROCESSING IS NOT NULL"), "0");

    exec("UPDATE TLSJOBS SET TJ_PROCESSING='2026-01-01 00:00:00'");
    TlsJob::resetJobs(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_PROCESSING IS NOT NULL"), "0");
}

TEST_P(TlsJobs, OpenValidationsHoldAJobUntilEveryFileIsConfirmed)
{
    const uint64_t id = job(10, 1, ", TJ_MESSAGE", ", 'waiting'");
    fileRow(10, "tok1", 2);
    fileRow(10, "tok2", 2, true);
    EXPECT_FALSE(load(id)->checkAuthz(*conn));
    exec("UPDATE SSLFILEAUTH SET SFA_CONFIRMED='2026-01-01 00:00:02'");
    auto j = load(id);
    EXPECT_TRUE(j->checkAuthz(*conn));
    EXPECT_EQ(text("SELECT TJ_STATUS, TJ_MESSAGE FROM TLSJOBS"), "2:");
    // Only a job that prepares its validation moves.
    EXPECT_FALSE(load(id)->checkAuthz(*conn));
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "2");
}

TEST_P(TlsJobs, ChallengesOutsideTheChallengeDirectoryAreRefusedAndNothingIsStored)
{
    auto authz = [](const json& challenge, const char* domain = "example.test") {
        return json::array({{{"domain", domain},
                             {"expires", "2027-01-05T00:00:00Z"},
                             {"challenges", json::array({challenge})}}});
    };
    auto file = [](const std::string& path, const std::string& contents = "tok.thumb") {
        return json{{"method", "file"}, {"path", path}, {"contents", contents}};
    };
    const json good = {{"domain", "example.test"},
                       {"challenges", json::array({file(std::string(kDir) + "/Ab-_09")})}};
    struct Case {
        const char* what;
        json validations;
    } refused[] = {
        {"a token that climbs out", authz(file(std::string(kDir) + "/../../index.php"))},
        {"a token with a slash hidden in the directory", authz(file(std::string(kDir) + "/../x"))},
        {"another directory", authz(file("/.well-known/other/tok"))},
        {"the document root", authz(file("/index.php"))},
        {"a bare token", authz(file("tok"))},
        {"an empty file name", authz(file(std::string(kDir) + "/"))},
        {"a dot in the name", authz(file(std::string(kDir) + "/.htaccess"))},
        {"a line break in the content", authz(file(std::string(kDir) + "/tok", "a\nRewriteEngine on"))},
        {"a path that is no text", authz(json{{"method", "file"}, {"path", 5}, {"contents", "c"}})},
        {"a domain with a path", authz(file(std::string(kDir) + "/tok"), "example.test/../x")},
        {"a wildcard domain", authz(file(std::string(kDir) + "/tok"), "*.example.test")},
        {"a domain the certificate does not name", authz(file(std::string(kDir) + "/tok"), "other.test")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json v = c.validations;
        v.insert(v.begin(), good); // a good one before it is not stored either
        Date expiry(static_cast<time_t*>(nullptr));
        EXPECT_THROW(createDomainValidation(*conn, 10, v, expiry), Objects::TlsDv::RefusedChallenge);
        EXPECT_TRUE(expiry.empty());
        EXPECT_EQ(text("SELECT COUNT(*) FROM SSLFILEAUTH"), "0");
    }

    // DNS challenges are left to the authority; the earliest expiry wins.
    json v = json::array({good,
                          {{"domain", "example.test"},
                           {"expires", "2027-01-03T00:00:00Z"},
                           {"challenges", json::array({{{"method", "dns"}, {"path", "../x"}}})}},
                          {{"domain", "example.test"}, {"expires", "2027-01-04T00:00:00Z"}}});
    v[0]["expires"] = "2027-01-05T00:00:00Z";
    Date expiry(static_cast<time_t*>(nullptr));
    createDomainValidation(*conn, 10, v, expiry);
    EXPECT_EQ(text("SELECT SFA_NAME, SFA_PATH, SFA_FILE, SFA_CONTENT, SFA_SSLID FROM SSLFILEAUTH"),
              std::string("example.test:") + kDir + ":Ab-_09:tok.thumb:10");
    EXPECT_EQ(expiry.toIso8601(), "2027-01-03T00:00:00Z");
}

TEST_P(TlsJobs, AgentsAnswerOnlyForTheFilesOfTheirOwnServer)
{
    const uint64_t id = job(10, 1);
    fileRow(10, "tok1", 0);
    // Placed on the web server of example.test and sent to its agent.
    EXPECT_TRUE(Objects::TlsDv::writeAuthz(*conn, 10));
    EXPECT_EQ(text("SELECT SFA_SERVERID FROM SSLFILEAUTH"), "2");
    const auto added = sent(link1, "QV.web.addValidation");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], (json{{"domain", "example.test"}, {"path", kDir}, {"filename", "tok1"}, {"content", "tok1.thumb"}}));
    EXPECT_TRUE(this->sent(link2, "QV.web.addValidation").empty());

    // The other agent's confirmation and deletion touch nothing.
    json a = answer("tok1", true);
    Objects::TlsDv::handleAddStatus(answerOn(link2, "QV.web.addValidation.status"), a);
    Objects::TlsDv::handleDelStatus(answerOn(link2, "QV.web.delValidation.status"), a);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLFILEAUTH WHERE SFA_CONFIRMED IS NULL"), "1");
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "1");

    // A failure keeps the file open; a malformed answer changes nothing.
    json failed = answer("tok1", false);
    failed["msg"] = "disk full";
    Objects::TlsDv::handleAddStatus(answerOn(link1, "QV.web.addValidation.status"), failed);
    EXPECT_EQ(text("SELECT SFA_ERROR FROM SSLFILEAUTH WHERE SFA_CONFIRMED IS NULL"), "1");
    json bad = answer("tok1", true);
    bad["status"] = "yes";
    EXPECT_THROW(Objects::TlsDv::handleAddStatus(answerOn(link1, "QV.web.addValidation.status"), bad),
                 nlohmann::json::exception);
    EXPECT_EQ(text("SELECT SFA_ERROR FROM SSLFILEAUTH"), "1");

    // Its own agent's confirmation moves the job on.
    Objects::TlsDv::handleAddStatus(answerOn(link1, "QV.web.addValidation.status"), a);
    EXPECT_EQ(text("SELECT SFA_ERROR FROM SSLFILEAUTH WHERE SFA_CONFIRMED IS NOT NULL"), "0");
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "2");

    // Removal: marked, sent to the agent that holds it, gone on its answer.
    Objects::TlsDv::deleteFiles(*conn, id);
    EXPECT_EQ(text("SELECT SFA_DELETE FROM SSLFILEAUTH"), "1");
    EXPECT_EQ(this->sent(link1, "QV.web.delValidation").size(), 1u);
    Objects::TlsDv::handleDelStatus(answerOn(link1, "QV.web.delValidation.status"), a);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLFILEAUTH"), "0");
}

// A validation file for a name the panel has no host for is skipped with a
// warning; the order's other files are still placed.
TEST_P(TlsJobs, AFileOfANameWithoutAHostIsSkippedAndTheOthersArePlaced)
{
    job(10, 1);
    exec("INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED) VALUES (10, "
         "'gone.invalid', 'tok0', '" + std::string(kDir) + "', 'tok0.thumb', '2026-01-01 00:00:00')");
    fileRow(10, "tok1", 0);
    EXPECT_TRUE(Objects::TlsDv::writeAuthz(*conn, 10));
    EXPECT_EQ(text("SELECT SFA_NAME, COALESCE(SFA_SERVERID, 0) FROM SSLFILEAUTH ORDER BY SFA_FILE"),
              "gone.invalid:0;example.test:2");
    const auto added = sent(link1, "QV.web.addValidation");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["domain"], "example.test");
}

TEST_P(TlsJobs, AnAgentThatReportsInGetsItsDeletionsFirstThenItsOpenFiles)
{
    job(10, 1);
    fileRow(10, "open1", 2);
    fileRow(10, "done1", 2, true);
    fileRow(11, "orphan", 2); // certificate 11 has no job
    fileRow(10, "marked", 2);
    exec("UPDATE SSLFILEAUTH SET SFA_DELETE=1 WHERE SFA_FILE='marked'");
    fileRow(10, "elsewhere", 3);
    sent(link1, "");
    Objects::TlsDv::checkPendingOperations(*conn, 2);
    std::vector<std::string> order;
    for (const auto& p : serviceobjecttest::packetsSent(link1))
        order.push_back(p.cmd + " " + p.data.value("filename", ""));
    std::sort(order.begin(), order.begin() + std::min<size_t>(2, order.size()));
    EXPECT_EQ(order, (std::vector<std::string>{"QV.web.delValidation marked", "QV.web.delValidation orphan",
                                               "QV.web.addValidation open1"}));
}

// ---- module answers, through a module double run as a child

class TlsModule : public TlsJobs {
protected:
    void SetUp() override
    {
        TlsJobs::SetUp();
        ProcessManager::init(lt.loop);
        Certwright::setModuleDirectory(dir.path() + "/tls");
        mkdir((dir.path() + "/tls").c_str(), 0755);
        // The double keeps what it was asked and answers with the file's
        // text; it waits while a "hold" file exists.
        writeScript(dir.path() + "/tls/certwright.vevi",
                    "#!/bin/sh\nD=\"$(dirname \"$0\")\"\ncat >\"$D/request.json\"\necho \"$*\" >\"$D/args\"\n"
                    "while [ -e \"$D/hold\" ]; do sleep 0.02; done\ncat \"$D/answer.json\"\n");
    }
    void TearDown() override
    {
        std::remove((dir.path() + "/tls/hold").c_str());
        waitIdle();
        Certwright::setModuleDirectory("");
        TlsJobs::TearDown();
    }

    void writeScript(const std::string& path, const std::string& body)
    {
        std::ofstream(path) << body;
        chmod(path.c_str(), 0755);
    }
    void setAnswer(const std::string& text) { std::ofstream(dir.path() + "/tls/answer.json") << text; }

    // A certificate for example.test issued for the key that certificate 10
    // now holds: the module's "certs", the leaf first, then its chain.
    json issuedChain()
    {
        Crypt::init(*conn);
        tlscertpki::Pki pki;
        const tlscertpki::Cert leaf = pki.leafFor(pki.leafKey.get(), "example.test", -1, 89);
        auto st = conn->prepare("UPDATE SSLCERTS SET SSL_KEY=:1 WHERE SSL_ID=10");
        const std::string key = Crypt::encrypt(tlscertpki::keyPem(pki.leafKey.get()));
        st->bindString(key.c_str());
        st->execute();
        return json::array({tlscertpki::certPem(leaf.get()), tlscertpki::certPem(pki.inter.get()),
                            tlscertpki::certPem(pki.root.get())});
    }

    // Runs the module once for the job and waits for its answer's handling.
    void runModule(uint64_t id, TlsProduct::CertwrightProcess::Command command,
                   double limit = TlsProduct::kRunLimitSeconds)
    {
        auto& p = ProcessManager::newProcess<TlsProduct::CertwrightProcess>(true, "CertWright", load(id), command);
        p.exec(Certwright::modulePath("ssl-letsencrypt"), {TlsProduct::CertwrightProcess::commandWord(command)}, limit,
               {});
        p.writeStdin("{}");
        p.startWatchers();
        waitIdle();
    }
    void waitIdle()
    {
        testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; }, 30);
        ASSERT_EQ(ProcessManager::openProcesses(), 0u);
    }

    testsupport::TempDir dir{"qvtlsmodule"};
    LoopThread lt;
};

TEST_P(TlsModule, AnOrderAnswerStoresTheOrderAndItsFilesAndLogsTheRequest)
{
    const uint64_t id = job(10, 0, ", TJ_PROCESSING", ", '2026-01-01 00:00:00'");
    setAnswer(json{{"success", true},
                   {"order", {{"url", "https://ca.test/order/1"}}},
                   {"validations", json::array({{{"domain", "example.test"},
                                                 {"expires", "2027-01-05T00:00:00Z"},
                                                 {"challenges", json::array({{{"method", "file"},
                                                                              {"path", std::string(kDir) + "/t0k"},
                                                                              {"contents", "t0k.x"}}})}}})}}
                  .dump());
    runModule(id, TlsProduct::CertwrightProcess::REQUEST);
    EXPECT_EQ(text("SELECT TJ_STATUS, TJ_DATA, TJ_EXPIRE FROM TLSJOBS"),
              "1:{\"url\":\"https://ca.test/order/1\"}:2027-01-05 00:00:00");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_PROCESSING IS NULL"), "1");
    EXPECT_EQ(text("SELECT SFA_FILE, SFA_CONTENT FROM SSLFILEAUTH"), "t0k:t0k.x");
    EXPECT_EQ(text("SELECT TL_MSG FROM TLSLOG WHERE TL_CERTID=10"), "Certificate requested (certwright)");
    EXPECT_FALSE(TlsJob::runUnderway(id));
}

TEST_P(TlsModule, HostileOrUnusableAnswersLeaveTheJobOrFailItWithoutPublishingAnything)
{
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        const char* what;
        std::string answer;
        int exit;               // of the module double
        const char* expected;   // state:message
    } cases[] = {
        {"empty output", "", 0, "2:<null>"},
        {"not an object", "[]", 0, "2:<null>"},
        {"a success that is no boolean", R"({"success":"yes","final":true})", 0, "2:<null>"},
        {"nested too deeply", deep, 0, "2:<null>"},
        {"larger than any answer", "{\"success\":false,\"detail\":\"" + std::string(TlsProduct::kMaxAnswer, 'x') + "\"}",
         0, "2:certificate module wrote more than 1 MiB"},
        {"a failure that is not final", R"({"success":false,"detail":"rate limited"})", 0, "2:rate limited"},
        {"a validation elsewhere",
         R"({"success":true,"validations":[{"domain":"example.test","challenges":[{"method":"file","path":"/x/../../etc/tok","contents":"c"}]}]})",
         0, "-1:Validation file outside /.well-known/acme-challenge from the certificate module"},
        // Last: these replace the double.
        {"a failed run", R"({"success":true,"final":true})", 3, "2:certificate module ended with exit code 3"},
        {"an answer without end", "", -1, "2:certificate module wrote more than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM TLSJOBS");
        const uint64_t id = job(10, 2);
        setAnswer(c.answer);
        if (c.exit > 0)
            writeScript(dir.path() + "/tls/certwright.vevi",
                        "#!/bin/sh\ncat >/dev/null\ncat \"$(dirname \"$0\")/answer.json\"\nexit " +
                            std::to_string(c.exit) + "\n");
        if (c.exit < 0)
            writeScript(dir.path() + "/tls/certwright.vevi", "#!/bin/sh\ncat >/dev/null\nexec yes '{\"success\":true}'\n");
        const auto started = std::chrono::steady_clock::now();
        runModule(id, TlsProduct::CertwrightProcess::VALIDATE);
        // Ended by the panel, not by the run's time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(text("SELECT TJ_STATUS, TJ_MESSAGE FROM TLSJOBS"), c.expected);
        EXPECT_EQ(text("SELECT COUNT(*) FROM SSLFILEAUTH"), "0");
        EXPECT_TRUE(sent(link1, "QV.web.addValidation").empty());
    }
}

// A run the panel ends without an answer (its time limit, output beyond
// any answer, a crash) says so on the job, which keeps its state and waits
// a back-off instead of starting the next run at the driver's next pass or
// holding a new order back for an hour.
TEST_P(TlsModule, ARunWithoutAnAnswerTellsTheJobWhyAndPutsItOff)
{
    struct Case {
        const char* what;
        std::string script;
        double limit;
        const char* message;
    } cases[] = {
        {"past its time limit", "#!/bin/sh\ncat >/dev/null\nexec sleep 30\n", 1,
         "certificate module did not answer within 1 s"},
        {"output without end", "#!/bin/sh\ncat >/dev/null\nexec yes '{\"success\":true}'\n", 30,
         "certificate module wrote more than 1 MiB"},
        {"a crash", "#!/bin/sh\ncat >/dev/null\nkill -SEGV $$\n", 30, "certificate module ended by signal 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM TLSJOBS");
        // An order under way, as the driver marks it before the run.
        const uint64_t id = job(10, 0, ", TJ_PROCESSING", ", '2026-01-01 00:00:00'");
        writeScript(dir.path() + "/tls/certwright.vevi", c.script);
        const Date before;
        const auto started = std::chrono::steady_clock::now();
        runModule(id, TlsProduct::CertwrightProcess::REQUEST, c.limit);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        auto j = load(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->getState(), TlsJob::STATE_NOT_STARTED);
        EXPECT_EQ(text("SELECT TJ_MESSAGE FROM TLSJOBS"), c.message);
        EXPECT_NEAR((j->getRetry() - before).toSeconds(), TlsProduct::kFailedRunBackoffSeconds, 2);
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_PROCESSING IS NULL"), "1");
        EXPECT_FALSE(TlsJob::runUnderway(id));
    }
}

TEST_P(TlsModule, ANotYetValidatedAnswerPutsTheJobOffByFifteenSeconds)
{
    const uint64_t id = job(10, 2);
    setAnswer(R"({"success":true,"order":{"n":2}})");
    const Date before;
    runModule(id, TlsProduct::CertwrightProcess::VALIDATE);
    auto j = load(id);
    EXPECT_EQ(j->getState(), TlsJob::STATE_WAIT_VALIDATION);
    EXPECT_EQ(j->getData(), (json{{"n", 2}}));
    const long wait = (j->getRetry() - before).toSeconds();
    EXPECT_GE(wait, 14);
    EXPECT_LE(wait, 16);
}

TEST_P(TlsModule, EachAnswerMovesTheJobToItsNextState)
{
    struct Case {
        const char* what;
        TlsProduct::CertwrightProcess::Command command;
        int from;
        const char* answer;
        int to;
        long retryIn; // seconds from now; -1: not set
        bool filesRemoved;
    } cases[] = {
        {"validated, the authority asks to wait", TlsProduct::CertwrightProcess::VALIDATE, 2,
         R"({"success":true,"final":true,"retryAfter":"2020-01-01T00:00:00Z"})", 4, -1, true},
        {"validated", TlsProduct::CertwrightProcess::VALIDATE, 2, R"({"success":true,"final":true})", 4, -1, true},
        {"new validations", TlsProduct::CertwrightProcess::VALIDATE, 2,
         R"({"success":true,"validations":[{"domain":"example.test","challenges":[]}]})", 2, -1, false},
        {"not issued yet", TlsProduct::CertwrightProcess::FETCH, 4, R"({"success":true})", 4, 15, false},
        {"issued without certificates", TlsProduct::CertwrightProcess::FETCH, 4, R"({"success":true,"final":true})", 5,
         -1, false},
        {"a final failure", TlsProduct::CertwrightProcess::FETCH, 4, R"({"success":false,"final":true,"detail":"bad"})",
         -1, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM TLSJOBS");
        exec("DELETE FROM SSLFILEAUTH");
        const uint64_t id = job(10, c.from);
        fileRow(10, "tok1", 2, true);
        sent(link1, "");
        setAnswer(c.answer);
        const Date before;
        runModule(id, c.command);
        auto j = load(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->getState(), c.to);
        if (c.retryIn < 0) {
            EXPECT_TRUE(j->getRetry().empty());
        } else {
            EXPECT_NEAR((j->getRetry() - before).toSeconds(), c.retryIn, 1);
        }
        EXPECT_EQ(text("SELECT SFA_DELETE FROM SSLFILEAUTH"), c.filesRemoved ? "1" : "0");
        EXPECT_EQ(sent(link1, "QV.web.delValidation").size(), c.filesRemoved ? 1u : 0u);
    }
}

TEST_P(TlsModule, AJobWithARunUnderwayIsNotStartedAgainAndAFullGroupRefusesARun)
{
    const uint64_t id = job(10, 2);
    setAnswer(R"({"success":false})");
    std::ofstream(dir.path() + "/tls/hold") << "";
    for (int i = 0; i < 3; ++i) {
        auto& p = ProcessManager::newProcess<TlsProduct::CertwrightProcess>(true, "CertWright", load(id),
                                                                             TlsProduct::CertwrightProcess::VALIDATE);
        p.exec(Certwright::modulePath("vevi"), {"checkValidation"}, 30, {});
        p.startWatchers();
    }
    EXPECT_TRUE(TlsJob::runUnderway(id));
    // The next pass passes the job over while its run is under way.
    auto j = load(id);
    EXPECT_FALSE(j->process(*conn));
    ProcessManager::setLimit("CertWright", 3);
    EXPECT_THROW(ProcessManager::newProcess<TlsProduct::CertwrightProcess>(true, "CertWright", load(id),
                                                                            TlsProduct::CertwrightProcess::FETCH),
                 std::length_error);
    EXPECT_EQ(ProcessManager::openProcesses(), 3u);
    std::remove((dir.path() + "/tls/hold").c_str());
    waitIdle();
    EXPECT_FALSE(TlsJob::runUnderway(id));
}

TEST_P(TlsModule, AnOrderSendsTheAccountAndProviderToTheProvidersModuleAndAFullGroupPutsTheJobOff)
{
    // The provider table as far as the module runs read it, where the
    // provider objects have not made it yet.
    try {
        text("SELECT COUNT(*) FROM SSLPROVIDERS");
    } catch (const DB::DBException&) {
        exec("CREATE TABLE SSLPROVIDERS (SP_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, SP_NAME "
             "VARCHAR(64), SP_MODULE VARCHAR(64), SP_CONFIG TEXT, SP_CACHE TEXT, SP_CONFIG_TS DATETIME)");
    }
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG, SP_CACHE) VALUES (7, 'test-ca', "
         "'ssl-letsencrypt', '{\"directory\":\"https://ca.test/dir\"}', '{\"tsExpire\":1}')");
    const std::string account = Crypt::encrypt(R"({"kid":"https://ca.test/acct/9"})");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_ACCOUNTOBJ) VALUES (5, 1, 7, '" + account +
         "')");
    exec("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME) VALUES (8, 5, 'le', 'LE')");
    const uint64_t id = job(10, 0);
    setAnswer(R"({"success":false,"detail":"later"})");
    Objects::TlsCert cert(*conn, 10, "en");
    TlsProduct product(*conn, 8, "en");
    product.order(*conn, cert, load(id));
    waitIdle();
    std::ifstream in(dir.path() + "/tls/request.json");
    const json request = json::parse(in);
    EXPECT_EQ(request, (json{{"uniqueId", id},
                             {"account", {{"kid", "https://ca.test/acct/9"}}},
                             {"domains", json::array({"example.test"})},
                             // The module ends itself before the panel's limit.
                             {"configuration", {{"directory", "https://ca.test/dir"}, {"timeBudget", 20}}},
                             {"cache", {{"tsExpire", 1}}}}))
        << request.dump();
    std::string args;
    std::getline(std::ifstream(dir.path() + "/tls/args"), args);
    EXPECT_EQ(args, "requestCertificate");
    EXPECT_EQ(text("SELECT TJ_MESSAGE FROM TLSJOBS"), "later");

    // Three runs under way: the fourth starts nothing and the job is due
    // again at once.
    std::ofstream(dir.path() + "/tls/hold") << "";
    for (int i = 0; i < 3; ++i) {
        auto& p = ProcessManager::newProcess<TlsProduct::CertwrightProcess>(true, "CertWright", load(id),
                                                                             TlsProduct::CertwrightProcess::FETCH);
        p.exec(Certwright::modulePath("vevi"), {"fetchCertificate"}, 30, {});
        p.startWatchers();
    }
    exec("UPDATE TLSJOBS SET TJ_RETRY='2030-01-01 00:00:00', TJ_PROCESSING='2026-01-01 00:00:00'");
    const Date before;
    product.order(*conn, cert, load(id));
    EXPECT_EQ(ProcessManager::openProcesses(), 3u);
    auto j = load(id);
    EXPECT_LE(std::labs((j->getRetry() - before).toSeconds()), 2);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_PROCESSING IS NULL"), "1");
    std::remove((dir.path() + "/tls/hold").c_str());
    waitIdle();
}

// The module's answer while a second connection holds a row its booking
// writes (a request editing the certificate, the job's row): the booking is
// given up once and run again, and lands whole and once.
class TlsModuleConflict : public TlsModule {
protected:
    // A lock wait of three seconds rather than the panel's five: the
    // booking gives up soon, while the holder still holds; the read time-out
    // of six still holds for a statement on a loaded machine.
    std::string poolOptions() const override
    {
        return backend->isMariaDb() ? backend->options() + ",read-timeout=6" : backend->options();
    }
};

TEST_P(TlsModuleConflict, AnAnswerWhoseBookingWasGivenUpIsBookedWholeByItsRunAgain)
{
    const json certs = issuedChain();
    const std::string pem = certs[0];
    const json order = {{"url", "https://ca.test/order/1"}};
    struct Case {
        const char* what;
        TlsProduct::CertwrightProcess::Command command;
        int from;
        json answer;
        const char* held; // {job}: the job's id
        int to;
        const char* logged;
        const char* files;
        size_t deletions; // of the placed file sent to its agent
    } cases[] = {
        {"an issued certificate, the certificate's row held", TlsProduct::CertwrightProcess::FETCH, 4,
         {{"success", true},
          {"final", true},
          {"certs", certs}},
         "UPDATE SSLCERTS SET SSL_ORDERMSG='held' WHERE SSL_ID=10", 5, "Certificate issued (certwright)",
         "tok1:tok1.thumb", 0},
        {"validated, the job's row held", TlsProduct::CertwrightProcess::VALIDATE, 2,
         {{"success", true}, {"final", true}},
         "UPDATE TLSJOBS SET TJ_MESSAGE='held' WHERE TJ_ID={job}", 4, "", "tok1:tok1.thumb", 1},
        {"an order with its file, the job's row held", TlsProduct::CertwrightProcess::REQUEST, 0,
         {{"success", true},
          {"order", order},
          {"validations", json::array({{{"domain", "example.test"},
                                        {"challenges", json::array({{{"method", "file"},
                                                                     {"path", std::string(kDir) + "/t0k"},
                                                                     {"contents", "t0k.x"}}})}}})}},
         "UPDATE TLSJOBS SET TJ_MESSAGE='held' WHERE TJ_ID={job}", 1, "Certificate requested (certwright)",
         "t0k:t0k.x;tok1:tok1.thumb", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM TLSJOBS");
        exec("DELETE FROM SSLFILEAUTH");
        exec("DELETE FROM TLSLOG");
        const uint64_t id = job(10, c.from, ", TJ_PROCESSING", ", '2026-01-01 00:00:00'");
        fileRow(10, "tok1", 2, true);
        sent(link1, "");
        setAnswer(c.answer.dump());
        std::string held = c.held;
        if (const size_t at = held.find("{job}"); at != std::string::npos)
            held.replace(at, 5, std::to_string(id));
        testsupport::CaptureChannel log;
        EXPECT_TRUE(holdUntilRunAgain(
            log, "booking of a certificate module's answer", [&](DB::Connection& h) { h.exec(held.c_str()); },
            [&] { runModule(id, c.command); }))
            << "the booking never met the held row";
        EXPECT_EQ(text("SELECT TJ_STATUS, COALESCE(TJ_MESSAGE, ''), COUNT(*) FROM TLSJOBS GROUP BY TJ_STATUS, "
                       "TJ_MESSAGE"),
                  std::to_string(c.to) + "::1");
        EXPECT_EQ(text("SELECT TL_MSG FROM TLSLOG WHERE TL_CERTID=10"), c.logged);
        EXPECT_EQ(text("SELECT SFA_FILE, SFA_CONTENT FROM SSLFILEAUTH ORDER BY SFA_FILE"), c.files);
        // Once, after the commit: a send of the run that was given up would
        // go out again with the run again.
        EXPECT_EQ(text("SELECT MAX(SFA_DELETE) FROM SSLFILEAUTH"), c.deletions ? "1" : "0");
        EXPECT_EQ(sent(link1, "QV.web.delValidation").size(), c.deletions);
        if (c.command == TlsProduct::CertwrightProcess::FETCH) {
            EXPECT_EQ(text("SELECT SSL_CRT, SSL_STATUS, SSL_ORDERSTATUS, COALESCE(SSL_ORDERMSG, '') FROM SSLCERTS "
                           "WHERE SSL_ID=10"),
                      pem + ":2:0:");
            // A finished job leaves with the next pass; one left undone
            // would be taken up and ordered again.
            TlsJob::checkPendingOperations(*conn);
            EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "0");
        } else if (c.command == TlsProduct::CertwrightProcess::REQUEST) {
            EXPECT_EQ(text("SELECT TJ_DATA FROM TLSJOBS"), order.dump());
        }
    }
}

// The issued certificate's answer while a request switching the
// certificate's automatic HTTPS off is under way: the booking waits for it
// and follows the switch as committed, so the host is left on HTTP.
TEST_P(TlsModule, AnIssuedCertificateFollowsASwitchOfItsAutomaticHttpsCommittedMeanwhile)
{
    const json certs = issuedChain();
    const std::string pem = certs[0];
    exec("UPDATE SSLCERTS SET SSL_AUTOCONFIG=2 WHERE SSL_ID=10");
    // The zone is a contract's of the certificate's customer, its host
    // served from the web space over HTTP.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (7, 1, 'site7')");
    exec("UPDATE DOMAINS SET D_CONTRACTID=7, D_ENABLED=1 WHERE D_ID=40");
    exec("UPDATE SUBDOMAINS SET SD_WEBCONFIG=1, SD_WEBDESTINATION='htdocs' WHERE SD_ID=41");
    const uint64_t id = job(10, 4, ", TJ_PROCESSING", ", '2026-01-01 00:00:00'");
    setAnswer(json{{"success", true}, {"final", true}, {"certs", certs}}.dump());
    EXPECT_TRUE(commitWhileWaited([](DB::Connection& c) { c.exec("UPDATE SSLCERTS SET SSL_AUTOCONFIG=0 WHERE SSL_ID=10"); },
                                  [&] { runModule(id, TlsProduct::CertwrightProcess::FETCH); },
                                  "SELECT SSL_ID FROM SSLCERTS", "UPDATE SSLCERTS"))
        << "the booking never met the request";
    EXPECT_EQ(text("SELECT SSL_CRT, SSL_STATUS, SSL_AUTOCONFIG FROM SSLCERTS WHERE SSL_ID=10"), pem + ":2:0");
    EXPECT_EQ(text("SELECT SD_WEBCONFIG, COALESCE(SD_SSL_CERTID, 0) FROM SUBDOMAINS WHERE SD_ID=41"), "1:0");
    waitIdle();
}

TEST(TlsModuleAnswer, WhatIsLoggedOfAnAnswerCarriesNoSecretAndIsCut)
{
    const json answer = {{"success", true},
                         {"account", {{"kid", "https://ca.test/acct/1"}, {"privateKey", "-----BEGIN SECRET A-----"}}},
                         {"order", {{"nested", {{"deeper", json::array({{{"privateKey", "-----BEGIN SECRET B-----"}}})}}},
                                    {"key", "SECRET C"}}},
                         {"configuration", {{"eab-hmac", "SECRET D"}}},
                         {"detail", "fine"}};
    const std::string logged = TlsProduct::loggable(answer.dump(), 4096);
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"detail\":\"fine\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("[redacted]"), std::string::npos) << logged;
    // Output that is no JSON is not shown at all: a key in it could not be
    // told apart.
    EXPECT_EQ(TlsProduct::loggable("-----BEGIN PRIVATE KEY----- x", 4096).find("PRIVATE"), std::string::npos);
    EXPECT_LE(TlsProduct::loggable(json{{"detail", std::string(10000, 'x')}}.dump(), 100).size(), 103u);
    // The module path follows the provider's module; the old name means the
    // same program.
    EXPECT_EQ(Certwright::modulePath("ssl-letsencrypt"), "/usr/lib/quintovale/tls/certwright.vevi");
    EXPECT_EQ(Certwright::modulePath("vevi"), "/usr/lib/quintovale/tls/certwright.vevi");
}

} // namespace

QV_ON_BOTH_BACKENDS(TlsJobs);
QV_ON_BOTH_BACKENDS(TlsModule);
QV_ON_BOTH_BACKENDS(TlsModuleConflict);

} // namespace tlsjob_test
