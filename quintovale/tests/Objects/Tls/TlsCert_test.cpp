// Customers' certificates on SQLite and on the suite's MariaDB: uploads
// checked with certificates OpenSSL made (key, chain order, expiry, broken
// PEM), the key at rest, the deleted state of a loaded row, the removal
// that moves subdomains to plain HTTP, the deletions sent to the agents
// that hold the files over a real control-protocol connection each, and
// their answers, which settle only certificates of the server that answers.

#include "server/Objects/Tls/TlsCert.h"

#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"
#include "Objects/TlsCertPki.h"

#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

namespace tlscert_test {

using nlohmann::json;
using Objects::TlsCert;
using serviceobjecttest::refusalOf;
using namespace tlscertpki;

namespace {

// Customer 1's administrator; servers 2 and 3 with an agent each. Contract
// 10 lives on server 2 with www.example.org (domain 20, subdomain 30) and
// contract 11 on server 3 with shop.example.net (domain 21, subdomain 31).
class TlsCertDb : public serviceobjecttest::TwoAgentsDb {
protected:
    TlsCertDb() : TwoAgentsDb(Pool::Open, "QV.web.deleteTls.status") {}

    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (10, 1, 'web10', 2)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (11, 1, 'web11', 3)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (20, 'example.org', 10, 1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (21, 'example.net', 11, 1)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_WEBCONFIG, SD_SSL_WEBCONFIG, "
                 "SD_SSL_WEBDESTINATION) VALUES (30, 20, 'www', 0, 3, '/secure')",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_WEBCONFIG, SD_SSL_WEBCONFIG, "
                 "SD_SSL_WEBDESTINATION) VALUES (31, 21, 'shop', 0, 3, '/shop')",
             })
            exec(sql);
    }

    // The upload of pair (and chain) as the REST API saves a new one.
    TlsCert& upload(const std::string& key, const std::string& cert, const std::vector<std::string>& chain)
    {
        json body = {{"key", key}, {"cert", cert}};
        if (!chain.empty())
            body["chain"] = chain;
        kept.push_back(std::make_unique<TlsCert>(body, "en"));
        kept.back()->save(*conn, admin);
        return *kept.back();
    }

    std::vector<std::unique_ptr<TlsCert>> kept;

    // Customer 1's account 8 at provider 4 offers product "dv" (flags 1: an
    // elliptic key unless the product names one); customer 9's account offers
    // a product of the same code that customer 1 may not use.
    void seedProducts()
    {
        for (const char* sql : {
                 "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
                 "(9, 'other', 0, 100, 101, 1)",
                 "INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG, SP_CONFIG_TS) VALUES (4, 'test-ca', "
                 "'vevi', '{}', '2026-01-01 00:00:00')",
                 "INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (8, 1, 4, 1)",
                 "INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (9, 9, 4, 1)",
                 "INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_NAME, SPR_CODE, SPR_FLAGS) VALUES (5, 8, 'DV', 'dv', 1)",
                 "INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_NAME, SPR_CODE, SPR_FLAGS) VALUES (6, 9, 'DV', 'ov', 1)",
             })
            exec(sql);
    }

    Pki pki;
};

} // namespace

TEST_P(TlsCertDb, AnUploadIsCheckedBeforeAnythingIsStored)
{
    Key otherKey = newKey();
    Cert expired = pki.leafFor(pki.leafKey.get(), "old.example.org", -100, -10);
    const std::string key = keyPem(pki.leafKey.get()), leaf = certPem(pki.leaf.get());
    const std::string inter = certPem(pki.inter.get()), root = certPem(pki.root.get());
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::string key, cert;
        std::vector<std::string> chain;
        json refusal; // the message, or the field that carries it
    } cases[] = {
        {"a key of another certificate", keyPem(otherKey.get()), leaf, {inter, root},
         "Certificate and key do not match"},
        {"a chain in the wrong order", key, leaf, {root, inter}, "Certificate and chain do not validate"},
        {"a chain that does not issue it", key, leaf, {root}, "Certificate and chain do not validate"},
        {"an expired certificate", key, certPem(expired.get()), {inter, root}, "Certificate has expired"},
        {"garbage where the certificate goes", key, garbage, {}, "cert"},
        {"garbage where the key goes", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", leaf, {},
         "key"},
        {"garbage in the chain", key, leaf, {inter, garbage}, "chain"},
    };
    for (const Case& c : cases) {
        const json got = refusalOf([&] { upload(c.key, c.cert, c.chain); });
        if (c.refusal.get<std::string>().find(' ') != std::string::npos)
            EXPECT_EQ(got, c.refusal) << c.what;
        else
            EXPECT_TRUE(got.is_object() && got.contains(c.refusal.get<std::string>())) << c.what << ": " << got.dump();
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTDOMAINS"), "0");
}

TEST_P(TlsCertDb, AGoodUploadIsIssuedWithItsNamesAndItsKeyOnlyEncrypted)
{
    const std::string key = keyPem(pki.leafKey.get());
    TlsCert& c = upload(key, certPem(pki.leaf.get()), {certPem(pki.inter.get()), certPem(pki.root.get())});
    ASSERT_NE(c.getId(), 0u);
    const std::string id = std::to_string(c.getId());
    EXPECT_EQ(text("SELECT SSL_STATUS, SSL_NAME, SSL_OWNERID FROM SSLCERTS WHERE SSL_ID=" + id), "2:www.example.org:1");
    EXPECT_EQ(text("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + id + " ORDER BY SCD_NAME"),
              "example.org;www.example.org");
    // 90 days long: renewal a third before the end, reminders 14 and 7 days.
    const Date to = pki.leaf ? ::TlsCert(certPem(pki.leaf.get()).c_str(), nullptr).notAfter() : Date();
    auto daysBefore = [&](const char* column) {
        auto s = conn->prepare(("SELECT " + std::string(column) + " FROM SSLCERTS").c_str());
        s->execute();
        return (to - Date(s->fetchRow()->datetime(column))).toDays();
    };
    EXPECT_EQ(daysBefore("SSL_RENEWALDATE"), 30);
    EXPECT_EQ(daysBefore("SSL_WARNDATE1"), 14);
    EXPECT_EQ(daysBefore("SSL_WARNDATE2"), 7);

    const std::string atRest = text("SELECT SSL_KEY FROM SSLCERTS WHERE SSL_ID=" + id);
    EXPECT_EQ(atRest.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(atRest.find(key.substr(40, 20)), std::string::npos);
    const std::string clear = Crypt::decrypt(atRest);
    EXPECT_NE(clear.find("PRIVATE KEY-----"), std::string::npos);

    // Loaded again: the pair and the chain in order; the embedded form
    // carries no key nor certificate text.
    const TlsCert loaded(*conn, admin, c.getId(), false);
    const json full = loaded;
    EXPECT_EQ(full["key"], clear);
    ASSERT_EQ(full["chain"].size(), 2u);
    EXPECT_EQ(full["chain"][0]["name"], "Test Intermediate");
    EXPECT_FALSE(full.contains("deleted"));
    EXPECT_FALSE(full.contains("autoRenew")) << "an imported certificate renews nothing";
    const std::string compact = loaded.compactJson().dump();
    EXPECT_EQ(compact.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(compact.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(loaded.compactJson()["chain"][1]["name"], "Test Root");
}

TEST_P(TlsCertDb, ALoadedRowWaitingForItsFilesToGoShowsAsDeleted)
{
    TlsCert& c = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    exec("UPDATE SSLCERTS SET SSL_STATUS=4 WHERE SSL_ID=" + std::to_string(c.getId()));
    const json loaded = TlsCert(*conn, c.getId(), "en");
    EXPECT_EQ(loaded["deleted"], true);
    // Not offered for a host any more.
    exec("INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (" + std::to_string(c.getId()) + ", 'www.example.org')");
    EXPECT_TRUE(TlsCert::getMatching(*conn, admin, "www.example.org", false).empty());
    exec("UPDATE SSLCERTS SET SSL_STATUS=2");
    EXPECT_EQ(TlsCert::getMatching(*conn, admin, "www.example.org", false).size(), 1u);
    EXPECT_EQ(TlsCert::getMatching(*conn, admin, "shop.example.org", false).size(), 0u);
}

TEST_P(TlsCertDb, RemovalMovesItsHostsToHttpAndOnlyTheServerHoldingTheFilesSettlesIt)
{
    TlsCert& c = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    const std::string id = std::to_string(c.getId());
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + id + " WHERE SD_ID=30");

    EXPECT_EQ(c.remove(*conn, admin), std::vector<uint64_t>{10});
    EXPECT_EQ(text("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + id), "4");
    EXPECT_EQ(text("SELECT SD_WEBCONFIG, SD_WEBDESTINATION, SD_SSL_CERTID FROM SUBDOMAINS WHERE SD_SSL_WEBCONFIG IS "
                   "NULL"),
              "3:/secure:" + id);
    EXPECT_EQ(text("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_ID=10"), "1");

    TlsCert::checkPendingOperations(*conn, 0, c.getId());
    const std::vector<json> toWeb1 = sent(link1, "QV.web.deleteTls");
    ASSERT_EQ(toWeb1.size(), 1u);
    EXPECT_EQ(toWeb1[0], (json{{"filename", c.getFileName()}, {"id", c.getId()}}));
    EXPECT_EQ(c.getFileName().size(), 32u);
    EXPECT_TRUE(sent(link2, "QV.web.deleteTls").empty());

    // A server that holds none of its files cannot have it deleted, nor
    // can a malformed answer; a failure keeps the row for the next pass.
    for (const json& answer : {json{{"id", c.getId()}, {"status", true}}, json{{"id", "x"}, {"status", true}},
                               json{{"id", c.getId()}, {"status", "yes"}}, json::array({c.getId()})}) {
        json data = answer;
        try {
            TlsCert::handleDeleteStatus(answerOn(answer.is_object() && answer["id"].is_number() ? link2 : link1), data);
        } catch (const std::exception&) {
        }
    }
    json failed = {{"id", c.getId()}, {"status", false}};
    TlsCert::handleDeleteStatus(answerOn(link1), failed);
    EXPECT_EQ(text("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + id), "4");

    json done = {{"id", c.getId()}, {"status", true}};
    TlsCert::handleDeleteStatus(answerOn(link1), done);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS"), "0");
}

TEST_P(TlsCertDb, ACertificateNoLiveHostUsesIsDeletedAtOnceAndOneAServiceUsesIsKept)
{
    TlsCert& unused = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    // Only a disabled domain serves it.
    exec("UPDATE DOMAINS SET D_ENABLED=0 WHERE D_ID=20");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + std::to_string(unused.getId()) + " WHERE SD_ID=30");
    EXPECT_TRUE(unused.remove(*conn, admin).empty());
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS"), "0");

    TlsCert& used = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    exec("INSERT INTO FTPSERVERS (FTP_ID, FTP_SERVERID, FTP_NAME, FTP_FOUND, FTP_SSLCERT) VALUES (5, 2, 'proftpd', 1, " +
         std::to_string(used.getId()) + ")");
    EXPECT_EQ(refusalOf([&] { used.remove(*conn, admin); }),
              "Certificate is used by at least one service and can't be deleted!");
    EXPECT_EQ(text("SELECT SSL_STATUS FROM SSLCERTS"), "2");
}

TEST_P(TlsCertDb, OnlyAnIssuedCertificateIsRolledOut)
{
    TlsCert request(json{{"comment", "waiting for its certificate"}}, "en");
    request.save(*conn, admin);
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + std::to_string(request.getId()));
    TlsCert(*conn, request.getId(), "en").deploy(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_UPDATESTATUS IS NOT NULL"), "0");
}

TEST_P(TlsCertDb, AnIssuedCertificateReachesTheContractsAndServicesUsingIt)
{
    TlsCert& c = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {certPem(pki.inter.get())});
    const std::string id = std::to_string(c.getId());
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + id + " WHERE SD_ID=30");
    exec("INSERT INTO FTPSERVERS (FTP_ID, FTP_SERVERID, FTP_NAME, FTP_FOUND, FTP_MANAGED, FTP_SSLCERT) VALUES (5, 3, "
         "'proftpd', 1, 1, " + id + ")");
    sent(link1, "");
    sent(link2, "");

    TlsCert(*conn, c.getId(), "en").deploy(*conn);
    EXPECT_EQ(text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_UPDATESTATUS IS NOT NULL"), "10");
    std::vector<std::string> toWeb1;
    for (const auto& p : serviceobjecttest::packetsSent(link1))
        toWeb1.push_back(p.cmd);
    const std::vector<json> ftp = sent(link2, "QV.ftp.updateSSL");
    ASSERT_EQ(ftp.size(), 1u);
    // The certificate alone, as the agent's FTP module takes it.
    documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.ftp.updateSSL", ftp);
    EXPECT_EQ(ftp[0]["ssl_crt"], certPem(pki.leaf.get()));
    std::string chain = certPem(pki.inter.get());
    chain.pop_back(); // the stored chain's blocks end at their END line
    EXPECT_EQ(ftp[0]["ssl_ca"], chain);
    EXPECT_NE(ftp[0]["ssl_key"].get<std::string>().find("PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(std::count(toWeb1.begin(), toWeb1.end(), "QV.ftp.updateSSL"), 0);
}

TEST_P(TlsCertDb, ANewKeyAndRequestAreMadeForTheAsciiNamesAndOnlyForANewRecord)
{
    TlsCert made(json{{"newKey", "ec-prime256v1"},
                      {"newCsr", {{"commonName", "bücher.example"}, {"country", "DE"},
                                  {"san", {"www.bücher.example", "shop.example", "www.bücher.example"}}}}},
                 "en");
    made.save(*conn, admin);
    const std::string id = std::to_string(made.getId());
    EXPECT_EQ(text("SELECT SSL_STATUS, SSL_NAME FROM SSLCERTS WHERE SSL_ID=" + id), "0:xn--bcher-kva.example");
    EXPECT_EQ(text("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + id + " ORDER BY SCD_NAME"),
              "shop.example;www.xn--bcher-kva.example;xn--bcher-kva.example");
    const std::string atRest = text("SELECT SSL_KEY FROM SSLCERTS WHERE SSL_ID=" + id);
    EXPECT_EQ(atRest.find("PRIVATE KEY"), std::string::npos);
    // The request is signed by the stored key.
    TlsCert loaded(*conn, made.getId(), "en");
    EXPECT_NE(text("SELECT SSL_CSR FROM SSLCERTS WHERE SSL_ID=" + id).find("BEGIN CERTIFICATE REQUEST"),
              std::string::npos);
    EXPECT_FALSE(loaded.csrDer().empty());
    EXPECT_EQ(static_cast<json>(loaded)["keyType"], "EC (prime256v1)");

    struct Case {
        const char* what;
        json body;
        json refusal;
    } cases[] = {
        {"a new key without request data", {{"newKey", "rsa-2048"}},
         {{"newKey", "New key requires new CSR data"}}},
        {"a new key with an imported key",
         {{"newKey", "rsa-2048"}, {"key", keyPem(pki.leafKey.get())}, {"newCsr", {{"commonName", "a.example"}}}},
         {{"newKey", "It's not possible to submit both 'newKey' and 'key'"}}},
        {"a request and new request data", {{"csr", "x"}, {"newCsr", {{"commonName", "a.example"}}}},
         "It's not possible to both submit 'csr' and request new CSR"},
        {"an unknown key algorithm", {{"newKey", "dsa-512"}, {"newCsr", {{"commonName", "a.example"}}}}, nullptr},
        {"a country of three letters", {{"newCsr", {{"country", "DEU"}}}}, {{"newCsr", {{"country", "Invalid input"}}}}},
    };
    // The same refusals whether the key was made ahead of the save (as the
    // route does, before it takes the database) or by the save itself.
    for (const bool ahead : {false, true})
        for (const Case& c : cases) {
            const json got = refusalOf([&] {
                TlsCert t(c.body, "en");
                if (ahead)
                    t.makeNewKeyAhead();
                t.save(*conn, admin);
            });
            if (c.refusal.is_null())
                EXPECT_TRUE(got.is_object() && got.contains("newKey")) << c.what << " " << ahead << ": " << got.dump();
            else
                EXPECT_EQ(got, c.refusal) << c.what << " " << ahead;
        }
    // An existing record never gets a new key.
    EXPECT_EQ(refusalOf([&] {
                  loaded.edit(json{{"newKey", "rsa-2048"}, {"newCsr", {{"commonName", "a.example"}}}});
                  loaded.save(*conn, admin);
              }),
              (json{{"newKey", "New key may only be generated for new certificate requests"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS"), "1");
}

TEST_P(TlsCertDb, AContractUnderDeletionHasItsOwnCertificatesDeletedAndKeepsSharedOnes)
{
    TlsCert& own = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    TlsCert& shared = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_SSL_CERTID) VALUES (32, 20, 'mail', " +
         std::to_string(shared.getId()) + ")");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + std::to_string(own.getId()) + " WHERE SD_ID=30");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + std::to_string(shared.getId()) + " WHERE SD_ID=31");
    EXPECT_EQ(TlsCert::countByAccount(*conn, 10), 2u);

    EXPECT_FALSE(TlsCert::deleteByAccount(*agent1, *conn, 10));
    const std::vector<json> toWeb1 = sent(link1, "QV.web.deleteTls");
    ASSERT_EQ(toWeb1.size(), 1u);
    EXPECT_EQ(toWeb1[0], (json{{"filename", own.getFileName()}, {"id", own.getId()}, {"account", "web10"}}));
    EXPECT_EQ(text("SELECT SSL_ID, SSL_STATUS FROM SSLCERTS ORDER BY SSL_ID"),
              std::to_string(own.getId()) + ":4;" + std::to_string(shared.getId()) + ":2");
}

TEST_P(TlsCertDb, ADeletedCertificateIsSentToEachServerHoldingItsFilesUntilItGoes)
{
    TlsCert& c = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    const std::string id = std::to_string(c.getId());
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=" + id);
    c.remove(*conn, admin);
    // A request without certificate never had files anywhere.
    TlsCert request(json{{"comment", "never issued"}}, "en");
    request.save(*conn, admin);
    exec("UPDATE SSLCERTS SET SSL_STATUS=4 WHERE SSL_ID=" + std::to_string(request.getId()));

    TlsCert::checkPendingOperations(*conn, 0, 0);
    EXPECT_EQ(sent(link1, "QV.web.deleteTls").size(), 1u);
    EXPECT_EQ(sent(link2, "QV.web.deleteTls").size(), 1u);
    // An agent that logs in gets only its own.
    TlsCert::checkPendingOperations(*conn, 3, 0);
    EXPECT_TRUE(sent(link1, "QV.web.deleteTls").empty());
    EXPECT_EQ(sent(link2, "QV.web.deleteTls").size(), 1u);

    // The first server's answer settles the row.
    json done = {{"id", c.getId()}, {"status", true}};
    TlsCert::handleDeleteStatus(answerOn(link2), done);
    TlsCert::checkPendingOperations(*conn, 0, 0);
    EXPECT_TRUE(sent(link1, "QV.web.deleteTls").empty());
    EXPECT_EQ(text("SELECT SSL_ID FROM SSLCERTS"), std::to_string(request.getId()));
}

TEST_P(TlsCertDb, AnEditIsReadLikeNewInputAndRefusesWhatOnlyANewCertificateTakes)
{
    TlsCert& c = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {});
    TlsCert loaded(*conn, admin, c.getId(), false);
    EXPECT_EQ(refusalOf([&] { loaded.edit(json{{"autoAssign", true}}); }),
              (json{{"autoAssign", "This property is only available with new certificates"}}));
    TlsCert again(*conn, admin, c.getId(), false);
    EXPECT_EQ(refusalOf([&] { again.edit(json{{"nonsense", 1}}); }), (json{{"nonsense", "Unexpected input"}}));
    TlsCert edited(*conn, admin, c.getId(), false);
    edited.edit(json{{"comment", "the shop"}, {"reminderEmail", "tls@example.org"}, {"reminderPermitted", false}});
    edited.save(*conn, admin);
    EXPECT_EQ(text("SELECT SSL_COMMENT, SSL_REMINDERADDR, SSL_REMINDER, SSL_STATUS FROM SSLCERTS"),
              "the shop:tls@example.org:2:2");
    // The DNS-check switch belongs to automatic certificates only.
    TlsCert skip(*conn, admin, c.getId(), false);
    skip.edit(json{{"skipDnsCheck", true}});
    EXPECT_EQ(refusalOf([&] { skip.save(*conn, admin); }),
              (json{{"skipDnsCheck", "This property is only available with automated TLS certificates"}}));
    // Another customer's user does not find it.
    struct Stranger : serviceobjecttest::ServiceAdmin {
        Stranger() { _customerId = 9; }
    } stranger;
    EXPECT_THROW(TlsCert(*conn, stranger, c.getId(), false), basic_Object::NotFoundException);
}

TEST_P(TlsCertDb, ASignatureCarriesTheDataUnchangedWithTheChainToItsRoot)
{
    TlsCert& c = upload(keyPem(pki.leafKey.get()), certPem(pki.leaf.get()), {certPem(pki.inter.get())});
    const std::string data = "<?xml version=\"1.0\"?>\n<plist>\n</plist>\n";
    const std::string der = TlsCert(*conn, c.getId(), "en").pkcs7Sign(data);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())),
                                                     &PKCS7_free);
    ASSERT_TRUE(p7);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    X509_STORE_add_cert(store.get(), pki.root.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // Only the root is trusted: the intermediate must travel in the signature.
    ASSERT_EQ(PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, out.get(), PKCS7_BINARY), 1);
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out.get(), &bytes);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)), data);

    TlsCert request(json{{"comment", "no key"}}, "en");
    request.save(*conn, admin);
    EXPECT_THROW(
        {
            try {
                TlsCert(*conn, request.getId(), "en").pkcs7Sign(data);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Missing TLS key or certificate");
                throw;
            }
        },
        std::runtime_error);
}

TEST_P(TlsCertDb, RenewalAndReminderDatesFollowTheCertificatesLength)
{
    struct Case {
        long from, to;                    // days from now
        long renewal, warn1, warn2;       // days before the end
    } cases[] = {
        {-1, 89, 30, 14, 7},
        {-1, 5, 3, 1, 0},
        {0, 10, 5, 3, 1},
    };
    for (const Case& c : cases) {
        Key key = newKey();
        Cert leaf = pki.leafFor(key.get(), "dates.example.org", c.from, c.to);
        TlsCert& saved = upload(keyPem(key.get()), certPem(leaf.get()), {});
        const Date end = saved.getValidTo();
        auto before = [&](const char* column) {
            auto s = conn->prepare(
                ("SELECT " + std::string(column) + " FROM SSLCERTS WHERE SSL_ID=" + std::to_string(saved.getId()))
                    .c_str());
            s->execute();
            return (end - Date(s->fetchRow()->datetime(column))).toDays();
        };
        EXPECT_EQ(before("SSL_RENEWALDATE"), c.renewal) << c.to - c.from << " days";
        EXPECT_EQ(before("SSL_WARNDATE1"), c.warn1) << c.to - c.from << " days";
        EXPECT_EQ(before("SSL_WARNDATE2"), c.warn2) << c.to - c.from << " days";
    }
}

TEST_P(TlsCertDb, AnAutomaticCertificateIsIdenticalOnlyForTheSameProductAndTheSameNames)
{
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_PRODUCTID, SSL_OWNERID) VALUES (40, 'a.example', 5, 1)");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_PRODUCTID, SSL_OWNERID) VALUES (41, 'a.example', 5, 1)");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_PRODUCTID, SSL_OWNERID) VALUES (42, 'a.example', 6, 1)");
    for (const char* sql : {"INSERT INTO SSLCERTDOMAINS VALUES (40, 'a.example')",
                            "INSERT INTO SSLCERTDOMAINS VALUES (40, 'b.example')",
                            "INSERT INTO SSLCERTDOMAINS VALUES (41, 'a.example')",
                            "INSERT INTO SSLCERTDOMAINS VALUES (42, 'a.example')",
                            "INSERT INTO SSLCERTDOMAINS VALUES (42, 'b.example')"})
        exec(sql);
    struct Case {
        const char* what;
        std::vector<std::string> names;
        uint64_t product;
        unsigned long found; // 0: none
    } cases[] = {
        {"the same names in another order", {"b.example", "a.example"}, 5, 40},
        {"one name fewer", {"a.example"}, 5, 41},
        {"one name more", {"a.example", "b.example", "c.example"}, 5, 0},
        {"another product", {"a.example", "b.example"}, 6, 42},
        {"a product without certificates", {"a.example", "b.example"}, 7, 0},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM SSLCERTS WHERE SSL_ID=50");
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_PRODUCTID, SSL_OWNERID) VALUES (50, 'a.example', " +
             std::to_string(c.product) + ", 1)");
        TlsCert probe(*conn, 50, "en");
        for (const std::string& n : c.names)
            probe.addSan(n);
        unsigned long existing = 0;
        EXPECT_EQ(probe.identicalCertExists(*conn, &existing), c.found != 0) << c.what;
        EXPECT_EQ(existing, c.found) << c.what;
    }
}

namespace {

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parseKey(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

// The common name and the DNS names of a request.
std::pair<std::string, std::vector<std::string>> requestNames(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr),
                                                           X509_REQ_free);
    std::pair<std::string, std::vector<std::string>> out;
    if (!req)
        return out;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    out.first = cn;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name)
            continue;
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
        for (int j = 0; names && j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
            if (g->type == GEN_DNS)
                out.second.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                        ASN1_STRING_length(g->d.dNSName));
        }
        GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return out;
}

} // namespace

TEST_P(TlsCertDb, AnAutomaticCertificateNamesAProductOfTheUsersOwnAccountsAndTheOwnerOfItsHost)
{
    seedProducts();
    struct Case {
        const char* what;
        json input;
        const char* host;
        const char* field; // nullptr: saved
        const char* error;
    } cases[] = {
        {"a product of the user's account", {{"product", "dv"}}, "www.example.org", nullptr, nullptr},
        {"the same product named with its account", {{"product", "dv"}, {"account", 8}}, "shop.example.net", nullptr,
         nullptr},
        {"an unknown product", {{"product", "nosuch"}}, "x.example.org", "product",
         "Unknown TLS product or not permitted"},
        {"another customer's product", {{"product", "ov"}}, "y.example.org", "product",
         "Unknown TLS product or not permitted"},
        {"the product at another account", {{"product", "dv"}, {"account", 9}}, "z.example.org", "product",
         "Unknown TLS product or not permitted"},
        {"a host no web space serves", {{"product", "dv"}}, "nobody.example.com", "autoAssign",
         "No customer found owning this subdomain"},
    };
    for (const Case& c : cases) {
        TlsCert cert(c.input, "en");
        cert.addSan(c.host);
        if (!c.field) {
            ASSERT_NO_THROW(cert.save(*conn, admin)) << c.what;
            const std::string id = std::to_string(cert.getId());
            EXPECT_EQ(text("SELECT SSL_PRODUCTID FROM SSLCERTS WHERE SSL_ID=" + id), "5") << c.what;
            EXPECT_EQ(text("SELECT SSL_CUSTOMERID FROM SSLCERTS WHERE SSL_ID=" + id), "1") << c.what;
            EXPECT_EQ(text("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + id), "0") << c.what;
            EXPECT_EQ(text("SELECT TL_MSG FROM TLSLOG WHERE TL_CERTID=" + id), "Cert created (API)") << c.what;
            // Stored, it shows its product by the product's name, and an
            // edit that names no product keeps it.
            TlsCert loaded(*conn, cert.getId(), "en");
            EXPECT_EQ(static_cast<json>(loaded).value("product", ""), "DV") << c.what;
            loaded.edit(json{{"comment", "kept"}});
            ASSERT_NO_THROW(loaded.save(*conn, admin)) << c.what;
            EXPECT_EQ(text("SELECT SSL_PRODUCTID FROM SSLCERTS WHERE SSL_ID=" + id), "5") << c.what;
        } else {
            const json refusal = refusalOf([&] { cert.save(*conn, admin); });
            EXPECT_EQ(refusal.value(c.field, json()).dump(), json(c.error).dump()) << c.what << refusal.dump();
        }
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS"), "2");

    // A second order of the same names at the same product is refused.
    TlsCert again(json{{"product", "dv"}}, "en");
    again.addSan("www.example.org");
    EXPECT_THROW(again.save(*conn, admin), basic_Object::ObjectExistsException);
}

TEST_P(TlsCertDb, ThePendingPassStartsANewAutomaticCertificateOnceWithTheProductsKey)
{
    seedProducts();
    struct Case {
        const char* what;
        const char* keyDefault; // SPR_KEY_DEFAULT
        unsigned flags;
        int type;
        int bits;
    } cases[] = {
        {"the product's own key", "rsa-2048", 1, EVP_PKEY_RSA, 2048},
        {"an elliptic key by the product's flag", "", 1, EVP_PKEY_EC, 384},
        {"an RSA key without the flag", "", 0, EVP_PKEY_RSA, 4096},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM SSLCERTS");
        exec("DELETE FROM TLSJOBS");
        exec(std::string("UPDATE SSLPRODUCTS SET SPR_KEY_DEFAULT='") + c.keyDefault +
             "', SPR_FLAGS=" + std::to_string(c.flags) + " WHERE SPR_ID=5");
        // Saved without a display name: the request's common name is the
        // first host name, and every host name is in the request.
        TlsCert order(json{{"product", "dv"}}, "en");
        order.addSan("www.example.org");
        order.addSan("example.org");
        order.save(*conn, admin);
        const std::string id = std::to_string(order.getId());

        TlsCert::checkPendingOperations(*conn, 0, order.getId());
        TlsCert started(*conn, order.getId(), "en");
        auto key = parseKey(started.getKey());
        ASSERT_TRUE(key) << c.what;
        EXPECT_EQ(EVP_PKEY_base_id(key.get()), c.type) << c.what;
        EXPECT_EQ(EVP_PKEY_bits(key.get()), c.bits) << c.what;
        EXPECT_EQ(text("SELECT SSL_KEY FROM SSLCERTS").find("PRIVATE KEY"), std::string::npos) << c.what;
        const auto [cn, sans] = requestNames(text("SELECT SSL_CSR FROM SSLCERTS"));
        EXPECT_EQ(cn, "www.example.org") << c.what;
        EXPECT_EQ(std::set<std::string>(sans.begin(), sans.end()),
                  (std::set<std::string>{"www.example.org", "example.org"}))
            << c.what;
        EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS WHERE TJ_SSLID=" + id), "0") << c.what;

        // Passes that follow before the job ran leave key, request and job.
        const std::string csr = text("SELECT SSL_CSR FROM SSLCERTS");
        TlsCert::checkPendingOperations(*conn, 0, 0);
        TlsCert::checkPendingOperations(*conn, 0, order.getId());
        EXPECT_EQ(text("SELECT SSL_CSR FROM SSLCERTS"), csr) << c.what;
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "1") << c.what;
    }

    // A key name the library does not know leaves the row as it was, the
    // reason in the log (the start runs once the caller's connection is
    // given back, where the caller is past); the next pass tries again.
    exec("DELETE FROM SSLCERTS");
    exec("DELETE FROM TLSJOBS");
    exec("UPDATE SSLPRODUCTS SET SPR_KEY_DEFAULT='dsa-1024' WHERE SPR_ID=5");
    TlsCert order(json{{"product", "dv"}}, "en");
    order.addSan("www.example.org");
    order.save(*conn, admin);
    for (int pass = 1; pass <= 2; ++pass) {
        testsupport::CaptureChannel log(Log::ERR);
        TlsCert::checkPendingOperations(*conn, 0, order.getId());
        size_t refused = 0;
        for (const auto& [level, line] : log.got)
            refused += line.find("TLS certificate " + std::to_string(order.getId()) + " not started") !=
                       std::string::npos;
        EXPECT_GE(refused, 1u) << "pass " << pass;
        EXPECT_EQ(text("SELECT SSL_KEY FROM SSLCERTS"), "<null>");
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "0");
    }
    // A certificate without product is never started.
    exec("UPDATE SSLCERTS SET SSL_PRODUCTID=NULL");
    TlsCert::checkPendingOperations(*conn, 0, 0);
    EXPECT_EQ(text("SELECT SSL_KEY FROM SSLCERTS"), "<null>");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "0");
}

TEST_P(TlsCertDb, AnImportedRequestIsKeptOnlyWithTheKeyThatSignedIt)
{
    const std::string keyText = keyPem(pki.leafKey.get());
    std::unique_ptr<TlsKey> key = TlsKey::loadString(keyText.data(), keyText.size(), nullptr);
    TlsCertReq request(*key, "");
    request.setCommonName("req.example.org");
    request.addSAN("alt.example.org");
    const std::string csr = request.pem();

    Key other = newKey();
    EXPECT_EQ(refusalOf([&] {
                  TlsCert t(json{{"key", keyPem(other.get())}, {"csr", csr}}, "en");
                  t.save(*conn, admin);
              }),
              (json{{"csr", "Key doesn't match CSR"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS"), "0");

    TlsCert t(json{{"key", keyText}, {"csr", csr}}, "en");
    t.save(*conn, admin);
    const std::string id = std::to_string(t.getId());
    EXPECT_EQ(text("SELECT SSL_STATUS, SSL_NAME FROM SSLCERTS WHERE SSL_ID=" + id), "0:req.example.org");
    EXPECT_EQ(text("SELECT SSL_CSR FROM SSLCERTS WHERE SSL_ID=" + id), csr);
    EXPECT_EQ(text("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + id + " ORDER BY SCD_NAME"),
              "alt.example.org;req.example.org");
}

QV_ON_BOTH_BACKENDS(TlsCertDb);

} // namespace tlscert_test
