// The TLS certificates resource and its list over real HTTP on SQLite and
// MariaDB: an uploaded key and certificate (made here with openssl) stored,
// read with its key, changed, logged and deleted within the customer; the
// pair checked before anything is stored; other customers' and the panel's
// own certificates out of reach; the list's selection, show flags, search
// over the covered names, order and pages.

#include "RestFixture.h"
#include "MailOutbox.h"

#include "common/Crypt.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

namespace tlscertificates_test {

namespace {

using namespace resttest;

// A key and a certificate in PEM.
struct Pair {
    std::string key;
    std::string cert;
};

// A test root and what it signs, made with openssl once per program.
class Pki {
public:
    static Pki& get()
    {
        static Pki pki;
        return pki;
    }
    const std::string& root() const { return _root; }
    // A leaf for the names (the first is the common name), valid `days`
    // from now, signed by the root unless selfSigned.
    Pair leaf(const std::vector<std::string>& names, int days = 30, bool selfSigned = false)
    {
        const std::string base = _dir.path() + "/leaf" + std::to_string(++_n);
        std::string san = "subjectAltName=";
        for (size_t i = 0; i < names.size(); ++i)
            san += (i ? ",DNS:" : "DNS:") + names[i];
        std::ofstream(base + ".ext") << san << "\n";
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            base + ".key", "-out", base + ".csr", "-subj", "/CN=" + names.at(0)});
        if (selfSigned)
            openssl({"x509", "-req", "-in", base + ".csr", "-key", base + ".key", "-days", std::to_string(days),
                "-extfile", base + ".ext", "-out", base + ".pem"});
        else
            openssl({"x509", "-req", "-in", base + ".csr", "-CA", _dir.path() + "/root.pem", "-CAkey",
                _dir.path() + "/root.key", "-set_serial", std::to_string(1000 + _n), "-days", std::to_string(days),
                "-extfile", base + ".ext", "-out", base + ".pem"});
        return {testsupport::readFile(base + ".key"), testsupport::readFile(base + ".pem")};
    }

private:
    Pki() : _dir("qvtlspki")
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            _dir.path() + "/root.key", "-out", _dir.path() + "/root.pem", "-subj", "/CN=quintovale test issuer",
            "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
        _root = testsupport::readFile(_dir.path() + "/root.pem");
    }
    static void openssl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const testsupport::RunResult r = testsupport::run(argv);
        if (r.status != 0)
            throw std::runtime_error("openssl: " + r.out);
    }

    testsupport::TempDir _dir;
    std::string _root;
    int _n = 0;
};

class TlsCertificates : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        grant(3, Rights::HOSTING_TLS);
        grant(5, Rights::HOSTING_TLS);
    }

    // Uploads a pair as that key's user; the new certificate's id.
    std::string upload(const std::string& key, const Pair& pair, const json& extra = json::object())
    {
        json body = extra;
        body["cert"] = pair.cert;
        body["key"] = pair.key;
        if (!body.contains("chain"))
            body["chain"] = json::array({Pki::get().root()});
        Reply r = call(key, "POST", "/tls/certs", body);
        EXPECT_EQ(r.status, 201) << r.body;
        const std::string location = r.headers["location"];
        const std::string prefix = "/quintovale/api/v1/tls/certs/";
        EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
        return location.size() > prefix.size() ? location.substr(prefix.size()) : "";
    }
    // The public half of a private key in PEM (the panel keeps its own
    // encoding of the key): empty for a text that is no key.
    static std::string publicKey(const std::string& pem)
    {
        const testsupport::RunResult r = testsupport::run({"/usr/bin/openssl", "pkey", "-pubout"}, pem);
        return r.status == 0 ? r.out : "";
    }
    std::string count(const std::string& where = "1=1")
    {
        return text("SELECT COUNT(*) FROM SSLCERTS WHERE " + where);
    }

    // The names of a list answer, in order.
    static std::vector<std::string> names(const Reply& r)
    {
        std::vector<std::string> out;
        if (r.doc.is_object() && r.doc.contains("data"))
            for (const auto& row : r.doc["data"])
                out.push_back(row.value("name", "?"));
        return out;
    }
};

TEST_P(TlsCertificates, UploadedPairIsStoredReadChangedAndDeletedWithinTheCustomer)
{
    const Pair pair = Pki::get().leaf({"www.site.test", "site.test"});
    Reply made = call(kC200Key, "POST", "/tls/certs",
                      json{{"cert", pair.cert}, {"key", pair.key}, {"chain", {Pki::get().root()}}, {"comment", "first"}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    const std::string location = made.headers["location"];
    const std::string id = location.substr(location.rfind('/') + 1);
    ASSERT_EQ(location, "/quintovale/api/v1/tls/certs/" + id);
    EXPECT_EQ(count("SSL_OWNERID=3"), "1");
    // The key is stored encrypted, never as the client sent it.
    const std::string stored = text("SELECT SSL_KEY FROM SSLCERTS");
    EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(publicKey(Crypt::decrypt(stored)), publicKey(pair.key));

    Reply read = get(kC200Key, "/tls/certs/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    const json& data = read.doc["data"];
    EXPECT_EQ(data["id"], id);
    EXPECT_EQ(data["name"], "www.site.test");
    // The key belongs to the certificate and goes to whoever may read it.
    EXPECT_EQ(publicKey(data.value("key", "")), publicKey(pair.key));
    EXPECT_NE(data.value("cert", "").find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_FALSE(data.contains("jobs")) << read.body;
    expectNoCredential(read);

    // The read-only key reads, and changes nothing.
    EXPECT_EQ(get(kReadOnlyKey, "/tls/certs/" + id).status, 200);
    for (const auto& [method, body] : std::vector<std::pair<std::string, std::optional<json>>>{
             {"POST", json{{"cert", pair.cert}, {"key", pair.key}}}, {"PATCH", json{{"comment", "ro"}}}, {"DELETE", {}}}) {
        Reply refused = call(kReadOnlyKey, method, method == "POST" ? "/tls/certs" : "/tls/certs/" + id, body);
        EXPECT_EQ(refused.status, 401) << method << " " << refused.body;
        EXPECT_EQ(refused.detail(), "Not authorised for this operation") << method;
    }
    // Another customer finds nothing under the same id, nor a text that
    // is no id.
    EXPECT_EQ(get(kC400Key, "/tls/certs/" + id).status, 404);
    EXPECT_EQ(call(kC400Key, "PATCH", "/tls/certs/" + id, json{{"comment", "theirs"}}).status, 404);
    EXPECT_EQ(call(kC400Key, "DELETE", "/tls/certs/" + id).status, 404);
    EXPECT_EQ(get(kC400Key, "/tls/certs/" + id + "/log").status, 404);
    EXPECT_EQ(get(kC200Key, "/tls/certs/zzzzzz").status, 404);
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(text("SELECT SSL_COMMENT FROM SSLCERTS"), "first");

    // An empty change; an array or null is no change document at all.
    Reply empty = call(kC200Key, "PATCH", "/tls/certs/" + id, json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");
    for (const json& none : {json::array(), json()})
        EXPECT_EQ(call(kC200Key, "PATCH", "/tls/certs/" + id, none).status, 400) << none.dump();
    Reply changed = call(kC200Key, "PATCH", "/tls/certs/" + id, json{{"comment", "second"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty());
    EXPECT_EQ(text("SELECT SSL_COMMENT FROM SSLCERTS"), "second");

    // The log, oldest first whatever order it was written in; an empty
    // one is an empty array.
    Reply none = get(kC200Key, "/tls/certs/" + id + "/log");
    ASSERT_EQ(none.status, 200) << none.body;
    const std::string number = text("SELECT SSL_ID FROM SSLCERTS");
    exec("DELETE FROM TLSLOG");
    EXPECT_EQ(get(kC200Key, "/tls/certs/" + id + "/log").doc, (json{{"success", true}, {"data", json::array()}}));
    exec("INSERT INTO TLSLOG (TL_CERTID, TL_TIMESTAMP, TL_MSG) VALUES (" + number +
         ", '2026-12-02 10:00:00', 'second'), (" + number + ", '2026-12-01 10:00:00', 'first')");
    Reply log = get(kC200Key, "/tls/certs/" + id + "/log");
    ASSERT_EQ(log.status, 200) << log.body;
    EXPECT_FALSE(log.doc.contains("count"));
    EXPECT_EQ(log.doc["data"], (json{{{"timestamp", "2026-12-01T10:00:00Z"}, {"msg", "first"}},
                                     {{"timestamp", "2026-12-02T10:00:00Z"}, {"msg", "second"}}}))
        << log.body;

    Reply gone = call(kC200Key, "DELETE", "/tls/certs/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(get(kC200Key, "/tls/certs/" + id).status, 404);
    EXPECT_EQ(get(kC200Key, "/tls/certs").doc["count"], 0u);
}

TEST_P(TlsCertificates, AnOrderWithARequestButNoKeyKeepsItsHostNamesForTheKeyAndRequestThePanelMakes)
{
    // A registered provider, an account of customer 3 and its DV product.
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_PRIO, SP_WEBSITE, "
         "SP_CONFIG_TS) VALUES (1, 'ca', 'vevi', 'CA', 'ca.svg', 1, '', '2026-01-01 00:00:00')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (7, 3, 1, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_KEY_DEFAULT, SPR_SAN, SPR_FREE, "
         "SPR_VALIDATION) VALUES (4, 7, 'dv', 'Domain validated', 'ec-prime256v1', 10, 1, 0)");
    // Given in a mixed order, with a name twice and one in Unicode.
    Reply made = call(kC200Key, "POST", "/tls/certs",
                      json{{"product", "dv"},
                           {"autoAssign", false},
                           {"newCsr", {{"commonName", "www.site.test"},
                                       {"san", {"www.site.test", "b\xc3\xbc" "cher.site.test", "site.test", "site.test"}}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(text("SELECT SSL_NAME FROM SSLCERTS"), "www.site.test");
    EXPECT_EQ(text("SELECT SSL_PRODUCTID FROM SSLCERTS"), "4");
    EXPECT_EQ(text("SELECT SSL_STATUS FROM SSLCERTS"), "0");
    std::vector<std::string> hosts;
    {
        auto s = conn->prepare("SELECT SCD_NAME FROM SSLCERTDOMAINS ORDER BY SCD_NAME");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            hosts.push_back(row->string("SCD_NAME"));
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"site.test", "www.site.test", "xn--bcher-kva.site.test"}));

    // The pending pass made the key of the product's kind and a request
    // for every host name, and the certificate's one job.
    const std::string key = Crypt::decrypt(text("SELECT SSL_KEY FROM SSLCERTS"));
    EXPECT_NE(testsupport::run({"/usr/bin/openssl", "pkey", "-noout", "-text"}, key).out.find("prime256v1"),
              std::string::npos);
    const std::string request =
        testsupport::run({"/usr/bin/openssl", "req", "-noout", "-text"}, text("SELECT SSL_CSR FROM SSLCERTS")).out;
    for (const char* name : {"DNS:www.site.test", "DNS:site.test", "DNS:xn--bcher-kva.site.test", "CN = www.site.test"})
        EXPECT_NE(request.find(name), std::string::npos) << name << "\n" << request;
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_STATUS=0"), "1");

    // The same names again (in another order) are the same order.
    Reply again = call(kC200Key, "POST", "/tls/certs",
                       json{{"product", "dv"},
                            {"autoAssign", false},
                            {"newCsr", {{"commonName", "www.site.test"},
                                        {"san", {"site.test", "xn--bcher-kva.site.test"}}}}});
    EXPECT_EQ(again.status, 409) << again.body;
    // A request without its common name is refused under that field.
    Reply nameless = call(kC200Key, "POST", "/tls/certs",
                          json{{"product", "dv"}, {"autoAssign", false}, {"newCsr", {{"san", {"other.site.test"}}}}});
    EXPECT_EQ(nameless.status, 400) << nameless.body;
    EXPECT_NE(nameless.body.find("Missing input"), std::string::npos) << nameless.body;
    EXPECT_EQ(count(), "1");
}

// A key the customer asks for is made before the save takes the database:
// an RSA key takes up to seconds, and made inside the save's write
// transaction it held every other write back for as long.
TEST_P(TlsCertificates, ANewKeyIsMadeWithoutHoldingTheDatabase)
{
    std::vector<std::vector<Call>> makers(parallelMakers());
    for (size_t m = 0; m < makers.size(); ++m)
        for (int k = 0; k < 3; ++k)
            makers[m].push_back({kC200Key, "POST", "/tls/certs",
                                 json{{"newKey", "rsa-4096"},
                                      {"newCsr", {{"commonName", "k" + std::to_string(m) + std::to_string(k) +
                                                                     ".site.test"}}}}});
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 201) << c.reply.body;
    expectWritesThrough(calls, "the key's making");
    // Each request is signed by the key stored beside it.
    EXPECT_EQ(count(), std::to_string(calls.size()));
    auto s = conn->prepare("SELECT SSL_KEY, SSL_CSR FROM SSLCERTS");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        const std::string key = publicKey(Crypt::decrypt(row->string("SSL_KEY")));
        const testsupport::RunResult req =
            testsupport::run({"/usr/bin/openssl", "req", "-noout", "-verify", "-pubkey"}, row->string("SSL_CSR"));
        EXPECT_FALSE(key.empty());
        EXPECT_NE(req.out.find(key), std::string::npos) << req.out;
        EXPECT_NE(testsupport::run({"/usr/bin/openssl", "pkey", "-noout", "-text"}, Crypt::decrypt(row->string("SSL_KEY")))
                      .out.find("4096 bit"),
                  std::string::npos);
    }
}

// An ordered certificate gets its key (the product's, here RSA of 4096
// bits) right after its commit, made with the connection given back.
TEST_P(TlsCertificates, AnOrderedCertificatesKeyIsMadeWithoutHoldingTheDatabase)
{
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_PRIO, SP_WEBSITE, "
         "SP_CONFIG_TS) VALUES (1, 'ca', 'vevi', 'CA', 'ca.svg', 1, '', '2026-01-01 00:00:00')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (7, 3, 1, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_KEY_DEFAULT, SPR_SAN, SPR_FREE, "
         "SPR_VALIDATION) VALUES (4, 7, 'dv', 'Domain validated', 'rsa-4096', 10, 1, 0)");
    std::vector<std::vector<Call>> makers(parallelMakers());
    for (size_t m = 0; m < makers.size(); ++m)
        for (int k = 0; k < 3; ++k) {
            const std::string name = "o" + std::to_string(m) + std::to_string(k) + ".site.test";
            makers[m].push_back({kC200Key, "POST", "/tls/certs",
                                 json{{"product", "dv"},
                                      {"autoAssign", false},
                                      {"newCsr", {{"commonName", name}, {"san", {name}}}}}});
        }
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 201) << c.reply.body;
    expectWritesThrough(calls, "the ordered key's making");
    // Each certificate started once: its key, a request signed by it, one job.
    EXPECT_EQ(count("SSL_KEY IS NOT NULL AND SSL_CSR IS NOT NULL"), std::to_string(calls.size()));
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), std::to_string(calls.size()));
    EXPECT_EQ(text("SELECT COUNT(DISTINCT TJ_SSLID) FROM TLSJOBS"), std::to_string(calls.size()));
    auto s = conn->prepare("SELECT SSL_KEY, SSL_CSR FROM SSLCERTS");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        const std::string key = Crypt::decrypt(row->string("SSL_KEY"));
        const testsupport::RunResult req =
            testsupport::run({"/usr/bin/openssl", "req", "-noout", "-verify", "-pubkey"}, row->string("SSL_CSR"));
        EXPECT_NE(req.out.find(publicKey(key)), std::string::npos) << req.out;
        EXPECT_NE(testsupport::run({"/usr/bin/openssl", "pkey", "-noout", "-text"}, key).out.find("4096 bit"),
                  std::string::npos);
    }
}

// New automatic certificates that a pass meets without a key (their order
// lost its start, say) are started by whichever request's renewal pass runs
// next. The pass holds its request's connection, on SQLite the one writer:
// their keys (RSA of 4096 bits, seconds together) are made once it is given
// back. With three requests' passes meeting the same certificates at once,
// each certificate is still started once (the start reads its row with its
// lock in a transaction of its own, which is what keeps two panel processes
// apart too).
TEST_P(TlsCertificates, KeysThatARenewalPassMeetsAreMadeWithoutHoldingTheDatabase)
{
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_PRIO, SP_WEBSITE, "
         "SP_CONFIG_TS) VALUES (1, 'ca', 'vevi', 'CA', 'ca.svg', 1, '', '2026-01-01 00:00:00')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (7, 3, 1, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_KEY_DEFAULT, SPR_SAN, SPR_FREE, "
         "SPR_VALIDATION) VALUES (4, 7, 'dv', 'Domain validated', 'ec-prime256v1', 10, 1, 0)");
    const int keyless = 4;
    for (int k = 0; k < keyless; ++k) {
        const std::string name = "w" + std::to_string(k) + ".site.test";
        Reply made = call(kC200Key, "POST", "/tls/certs",
                          json{{"product", "dv"}, {"autoAssign", false}, {"newCsr", {{"commonName", name}, {"san", {name}}}}});
        ASSERT_EQ(made.status, 201) << made.body;
    }
    // Each request changes an uploaded certificate of its own; its route
    // ends with the passes.
    std::vector<std::vector<Call>> makers(parallelMakers());
    for (size_t m = 0; m < makers.size(); ++m) {
        const std::string id = upload(kC200Key, Pki::get().leaf({"u" + std::to_string(m) + ".site.test"}));
        makers[m].push_back({kC200Key, "PATCH", "/tls/certs/" + id, json{{"comment", "changed"}}});
    }
    // The ordered ones' starts undone (after the uploads, whose passes would
    // start them again), and the product's keys made slow.
    exec("DELETE FROM TLSJOBS");
    exec("DELETE FROM TLSLOG");
    exec("UPDATE SSLCERTS SET SSL_KEY=NULL, SSL_CSR=NULL, SSL_ORDERCHECK=NULL WHERE SSL_PRODUCTID=4");
    exec("UPDATE SSLPRODUCTS SET SPR_KEY_DEFAULT='rsa-4096'");
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 204) << c.reply.body;
    expectWritesThrough(calls, "the keys a renewal pass made");
    const std::string all = std::to_string(keyless);
    EXPECT_EQ(count("SSL_PRODUCTID=4 AND SSL_KEY IS NOT NULL AND SSL_CSR IS NOT NULL"), all);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), all);
    EXPECT_EQ(text("SELECT COUNT(DISTINCT TJ_SSLID) FROM TLSJOBS"), all);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSLOG WHERE TL_MSG='Renewal started'"), all);
    auto s = conn->prepare("SELECT SSL_KEY, SSL_CSR FROM SSLCERTS WHERE SSL_PRODUCTID=4");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        const std::string key = Crypt::decrypt(row->string("SSL_KEY"));
        const testsupport::RunResult req =
            testsupport::run({"/usr/bin/openssl", "req", "-noout", "-verify", "-pubkey"}, row->string("SSL_CSR"));
        EXPECT_NE(req.out.find(publicKey(key)), std::string::npos) << req.out;
        EXPECT_NE(testsupport::run({"/usr/bin/openssl", "pkey", "-noout", "-text"}, key).out.find("4096 bit"),
                  std::string::npos);
    }
}

// A certificate's expiry reminders are composed by the pass and leave
// through the sendmail program once the request has given its connection
// back. Postfix's sendmail hands each to the postdrop of its command
// directory, here one that waits first: a pass that held its connection
// across them held every other write for as long.
TEST_P(TlsCertificates, RemindersAreSentWithoutHoldingTheDatabase)
{
    RealService svc;
    MailOutbox outbox(svc);
    const std::string slow = svc.path("/slowbin");
    std::filesystem::create_directories(slow);
    std::ofstream(slow + "/postdrop") << "#!/bin/sh\nsleep 0.3\nexec /usr/sbin/postdrop \"$@\"\n";
    std::filesystem::permissions(slow + "/postdrop", std::filesystem::perms::owner_all);
    std::ofstream(svc.path("/etc/postfix/main.cf"), std::ios::app) << "command_directory = " << slow << "\n";
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER) VALUES (2, 'panel@reseller.example')");
    for (int k = 0; k < 5; ++k)
        upload(kC200Key, Pki::get().leaf({"r" + std::to_string(k) + ".site.test"}));
    // One request changes a certificate; its route ends with the expiry
    // pass, which finds every reminder due.
    const std::string id = upload(kC200Key, Pki::get().leaf({"p.site.test"}));
    exec("UPDATE SSLCERTS SET SSL_REMINDER=1, SSL_REMINDERADDR='certs@site.test', "
         "SSL_WARNDATE1='2020-01-01 00:00:00', SSL_REMINDERSENT=NULL");
    const size_t due = 6;
    // On MariaDB the pool's other two connections are held meanwhile, so
    // that the request and the prober share the one left as they share
    // SQLite's writer. (Three requests at once would not tell: one pass
    // sends every reminder, and the others' passes wait for it.)
    const int others = GetParam() == "MariaDB" ? 2 : 0;
    std::promise<void> letGo;
    std::shared_future<void> gone = letGo.get_future().share();
    std::latch held(others);
    std::vector<std::thread> holders;
    for (int i = 0; i < others; ++i)
        holders.emplace_back([&] {
            DB::Connection c = DbPool::getConnection();
            held.count_down();
            gone.wait();
        });
    held.wait();
    const auto calls = writesBeside({{{kC200Key, "PATCH", "/tls/certs/" + id, json{{"comment", "changed"}}}}});
    letGo.set_value();
    for (std::thread& t : holders)
        t.join();
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 204) << c.reply.body;
    expectWritesThrough(calls, "the reminders' sending");
    // One reminder per certificate, each sent.
    ASSERT_TRUE(testsupport::waitUntil([&] { return outbox.queued().size() >= due; }))
        << outbox.queued().size() << " of " << due;
    size_t toAddress = 0;
    for (const std::string& file : outbox.queued())
        toAddress += outbox.show(file).find("recipient: certs@site.test") != std::string::npos;
    EXPECT_EQ(toAddress, due);
    EXPECT_EQ(count("SSL_REMINDERSENT IS NOT NULL"), std::to_string(due));
}

TEST_P(TlsCertificates, UploadedPairsAreCheckedBeforeAnythingIsStored)
{
    Pki& pki = Pki::get();
    const Pair good = pki.leaf({"www.site.test"});
    const Pair other = pki.leaf({"www.other.test"});
    const Pair self = pki.leaf({"self.site.test"}, 30, true);
    struct Case {
        const char* what;
        json body;
        const char* detail;
    } cases[] = {
        {"the key of another certificate", json{{"cert", good.cert}, {"key", other.key}}, "Certificate and key do not match"},
        {"a chain that did not issue it", json{{"cert", good.cert}, {"key", good.key}, {"chain", {self.cert}}},
         "Certificate and chain do not validate"},
        {"a certificate that is no PEM", json{{"cert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
                                               {"key", good.key}},
         nullptr},
        {"a key that is no PEM", json{{"cert", good.cert}, {"key", "not a key"}}, nullptr},
        {"nothing to import, request or order", json::object(),
         "A certificate, a certificate request or a product is required"},
        {"a comment and a key alone", json{{"comment", "mine"}, {"key", good.key}},
         "A certificate, a certificate request or a product is required"},
    };
    for (const auto& c : cases) {
        Reply r = call(kC200Key, "POST", "/tls/certs", c.body);
        EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
        if (c.detail) {
            EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.what << " " << r.body;
        }
        // Nothing of the refused key reaches the answer.
        EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << c.what;
    }
    EXPECT_EQ(count(), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTDOMAINS"), "0");
}

TEST_P(TlsCertificates, ThePanelsOwnCertificateIsOutOfReach)
{
    const std::string id = upload(kC200Key, Pki::get().leaf({"panel.site.test"}));
    ASSERT_FALSE(id.empty());
    exec("UPDATE SSLCERTS SET SSL_SYSTEM=1");
    EXPECT_EQ(get(kC200Key, "/tls/certs/" + id).status, 404);
    EXPECT_EQ(get(kC200Key, "/tls/certs/" + id + "/log").status, 404);
    EXPECT_EQ(call(kC200Key, "PATCH", "/tls/certs/" + id, json{{"comment", "mine"}}).status, 404);
    EXPECT_EQ(call(kC200Key, "DELETE", "/tls/certs/" + id).status, 404);
    EXPECT_EQ(count(), "1");
    Reply list = get(kC200Key, "/tls/certs");
    EXPECT_EQ(list.doc["count"], 0u) << list.body;
    EXPECT_TRUE(list.doc["data"].empty()) << list.body;
}

TEST_P(TlsCertificates, ListHoldsTheCustomersOwnAndOwnedCertificatesWithWhatTheShowFlagsAdd)
{
    Pki& pki = Pki::get();
    upload(kC200Key, pki.leaf({"a.site.test"}));
    upload(kC200Key, pki.leaf({"b.site.test"}));
    upload(kC200Key, pki.leaf({"c.site.test"}));
    upload(kC200Key, pki.leaf({"d.site.test"}));
    upload(kC400Key, pki.leaf({"theirs.site.test"}));
    // b is owned by C200 for C400; c is deleted; d renews itself.
    exec("UPDATE SSLCERTS SET SSL_CUSTOMERID=5 WHERE SSL_NAME='b.site.test'");
    exec("UPDATE SSLCERTS SET SSL_STATUS=4 WHERE SSL_NAME='c.site.test'");
    const std::string automated = "SSL_NAME='d.site.test'";

    using Names = std::vector<std::string>;
    EXPECT_EQ(names(get(kC200Key, "/tls/certs")), (Names{"a.site.test", "b.site.test", "d.site.test"}));
    // The customer it was given to sees it as well, and its own.
    EXPECT_EQ(names(get(kC400Key, "/tls/certs")), (Names{"b.site.test", "theirs.site.test"}));

    Reply plain = get(kC200Key, "/tls/certs");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.doc["count"], 3u);
    for (const auto& row : plain.doc["data"]) {
        EXPECT_FALSE(row.contains("cert") || row.contains("chain") || row.contains("key")) << row.dump();
        const std::string id = row["id"];
        EXPECT_EQ(get(kC200Key, "/tls/certs/" + id).doc["data"]["name"], row["name"]) << id;
    }
    Reply withKey = get(kC200Key, "/tls/certs?show=key");
    ASSERT_EQ(withKey.status, 200) << withKey.body;
    for (const auto& row : withKey.doc["data"]) {
        EXPECT_NE(row.value("key", "").find("PRIVATE KEY"), std::string::npos) << row.dump();
        EXPECT_FALSE(row.contains("cert") || row.contains("chain")) << row.dump();
    }
    Reply withCert = get(kC200Key, "/tls/certs?show=cert");
    ASSERT_EQ(withCert.status, 200) << withCert.body;
    for (const auto& row : withCert.doc["data"]) {
        EXPECT_NE(row.value("cert", "").find("BEGIN CERTIFICATE"), std::string::npos) << row.dump();
        EXPECT_TRUE(row.contains("chain")) << row.dump();
        EXPECT_FALSE(row.contains("key")) << row.dump();
    }
    Reply unknown = get(kC200Key, "/tls/certs?show=secrets");
    EXPECT_EQ(unknown.status, 400) << unknown.body;

    // An automatically renewing product certificate is listed only with
    // "automated", or when its order has failed.
    exec("UPDATE SSLCERTS SET SSL_PRODUCTID=99, SSL_AUTORENEW=1, SSL_ORDERSTATUS=0 WHERE " + automated);
    Reply without = get(kC200Key, "/tls/certs");
    EXPECT_EQ(names(without), (Names{"a.site.test", "b.site.test"}));
    EXPECT_EQ(without.doc["count"], 2u);
    Reply with = get(kC200Key, "/tls/certs?show=automated,key");
    EXPECT_EQ(names(with), (Names{"a.site.test", "b.site.test", "d.site.test"}));
    EXPECT_EQ(with.doc["count"], 3u);
    for (const auto& row : with.doc["data"])
        EXPECT_TRUE(row.contains("key") && !row.contains("cert")) << row.dump();
    exec("UPDATE SSLCERTS SET SSL_ORDERSTATUS=2, SSL_ORDERMSG='refused by the authority' WHERE " + automated);
    Reply failed = get(kC200Key, "/tls/certs");
    ASSERT_EQ(names(failed), (Names{"a.site.test", "b.site.test", "d.site.test"}));
    EXPECT_EQ(failed.doc["data"][2]["order"].value("status", ""), "error") << failed.body;
    EXPECT_EQ(failed.doc["count"], 3u);
    EXPECT_EQ(get(kReadOnlyKey, "/tls/certs").status, 200);
    EXPECT_EQ(get(kStaffKey, "/tls/certs").status, 401);
}

TEST_P(TlsCertificates, SearchOverTheCoveredNamesOrderAndPages)
{
    Pki& pki = Pki::get();
    upload(kC200Key, pki.leaf({"one.site.test", "mail.one.test", "ftp.one.test", "imap.one.test", "smtp.one.test"}, 20));
    upload(kC200Key, pki.leaf({"two.site.test"}, 40));
    upload(kC200Key, pki.leaf({"three.site.test"}, 10));

    using Names = std::vector<std::string>;
    // A match on several covered names counts and lists the certificate once.
    Reply one = get(kC200Key, "/tls/certs" + q({{"search", "one.test"}}));
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["count"], 1u);
    EXPECT_EQ(names(one), (Names{"one.site.test"}));
    EXPECT_EQ(get(kC200Key, "/tls/certs" + q({{"search", "site.test"}})).doc["count"], 3u);
    EXPECT_EQ(get(kC200Key, "/tls/certs" + q({{"search", "%"}})).doc["count"], 0u);

    struct Case {
        std::string query;
        Names expected;
    } cases[] = {
        {"", {"one.site.test", "three.site.test", "two.site.test"}},
        {"?sort=validTo", {"three.site.test", "one.site.test", "two.site.test"}},
        {"?sort=validTo,desc", {"two.site.test", "one.site.test", "three.site.test"}},
        {"?sort=name,desc", {"two.site.test", "three.site.test", "one.site.test"}},
        {"?sort=name&count=1&page=2", {"three.site.test"}},
        {"?count=2&page=2" + std::string("&search=site"), {"two.site.test"}},
    };
    for (const auto& c : cases) {
        Reply r = get(kC200Key, "/tls/certs" + c.query);
        EXPECT_EQ(r.status, 200) << c.query << r.body;
        EXPECT_EQ(names(r), c.expected) << c.query;
    }
    EXPECT_EQ(get(kC200Key, "/tls/certs?sort=comment").status, 400);

    // Equal name and start: the id decides, in the direction asked.
    exec("UPDATE SSLCERTS SET SSL_NAME='same.site.test', SSL_VALIDFROM='2026-01-01 00:00:00', "
         "SSL_VALIDTO='2027-01-01 00:00:00'");
    std::vector<std::string> asc, desc;
    Reply up = get(kC200Key, "/tls/certs?sort=validTo");
    for (const auto& row : up.doc["data"])
        asc.push_back(row["id"]);
    Reply down = get(kC200Key, "/tls/certs?sort=validTo,desc");
    for (const auto& row : down.doc["data"])
        desc.push_back(row["id"]);
    ASSERT_EQ(asc.size(), 3u) << up.body;
    EXPECT_EQ(std::vector<std::string>(asc.rbegin(), asc.rend()), desc);
}

} // namespace

QV_ON_BOTH_BACKENDS(TlsCertificates);

} // namespace tlscertificates_test
