// TLS accounts on SQLite and MariaDB: the input of a new account with the
// parameters its provider's module asks for, the stored row and its JSON
// form (never the account object, never the parameters), comment edits,
// removal within the caller's customer, and the conversion of accounts of
// the former certificate client.

#include "CustomerFixture.h"
#include "TlsModuleDouble.h"

#include "server/Objects/Tls/TlsAccount.h"

#include "common/Crypt.h"

#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tlsaccount_test {

namespace {

using json = nlohmann::json;
using Objects::TlsAccount;

const char* const kSchema = R"({"params": {
    "termsOfServiceAgreed": {"type": "boolean", "required": true},
    "contact": {"type": "emailList"},
    "eab-kid": {"type": "string", "pattern": "^[a-z0-9]+$"}}})";

class TlsAccounts : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        tlstest::ensureProductColumns(*conn);
        exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'C200', 1, 2, 3, 2)");
        provider("Test CA", kSchema, "logo.svg", "dark.svg");
    }
    uint64_t provider(const std::string& name, const std::string& newAccount, const std::string& logo,
                      const std::string& dark)
    {
        auto s = conn->prepare(
            "INSERT INTO SSLPROVIDERS (SP_NAME, SP_MODULE, SP_LOGO, SP_LOGO_DARK, SP_CONFIG, SP_CACHE, "
            "SP_CFG_NEWACCOUNT, SP_CONFIG_TS) VALUES (:1, 'vevi', :2, :3, '{\"directory\":\"x\"}', 'null', :4, "
            "'2026-01-01 00:00:00')");
        s->bindString(name.c_str());
        s->bindString(logo.c_str());
        s->bindString(dark.c_str());
        s->bindString(newAccount.c_str());
        s->execute();
        return conn->lastInsertId();
    }
    // A stored account as a successful create run leaves it.
    uint64_t stored(uint32_t customer, const json& accountObject, const std::string& comment = "")
    {
        TlsAccount a(*conn, json{{"provider", "Test CA"}, {"comment", comment},
                                 {"params", {{"termsOfServiceAgreed", true}}}},
                     "en");
        a.saveInt(*conn, customer);
        // What a create run takes from the module's answer, set the way a
        // stored row holds it.
        const std::string enc = Crypt::encrypt(accountObject.dump());
        auto s = conn->prepare(
            "UPDATE SSLACCOUNTS SET SA_ACCOUNTOBJ=:1, SA_ACCOUNTID='acct-1', SA_CREATED='2026-03-04 05:06:07' WHERE "
            "SA_ID=:2");
        uint64_t id = a.getId();
        s->bindString(enc.c_str());
        s->bindUInt64(&id);
        s->execute();
        return id;
    }
};

TEST_P(TlsAccounts, NewAccountInputIsCheckedAgainstTheProvidersParameters)
{
    const std::vector<std::string> ten(10, "a@example.org");
    std::vector<json> elevenMixed(10, "a@example.org");
    elevenMixed.push_back(5);
    struct Case {
        const char* what;
        json input;
        json errors;
    } cases[] = {
        {"the terms accepted", {{"provider", "Test CA"}, {"params", {{"termsOfServiceAgreed", true}}}}, "<no error>"},
        {"no params at all", {{"provider", "Test CA"}}, {{"params", {{"termsOfServiceAgreed", "Missing input"}}}}},
        {"terms as text", {{"provider", "Test CA"}, {"params", {{"termsOfServiceAgreed", "true"}}}},
         {{"params", {{"termsOfServiceAgreed", "Type error (expected boolean)"}}}}},
        {"ten addresses",
         {{"provider", "Test CA"}, {"params", {{"termsOfServiceAgreed", true}, {"contact", ten}}}}, "<no error>"},
        {"eleven addresses",
         {{"provider", "Test CA"},
          {"params", {{"termsOfServiceAgreed", true}, {"contact", std::vector<std::string>(11, "a@example.org")}}}},
         {{"params", {{"contact", "Too many addresses (only up to 10 allowed)"}}}}},
        {"eleven with a number",
         {{"provider", "Test CA"}, {"params", {{"termsOfServiceAgreed", true}, {"contact", elevenMixed}}}},
         {{"params", {{"contact", "Too many addresses (only up to 10 allowed)"}}}}},
        {"one address as text",
         {{"provider", "Test CA"}, {"params", {{"termsOfServiceAgreed", true}, {"contact", "a@example.org"}}}},
         {{"params", {{"contact", "Type error (expected string array)"}}}}},
        {"a header in an address",
         {{"provider", "Test CA"},
          {"params", {{"termsOfServiceAgreed", true}, {"contact", json::array({"a@example.org\nBcc: b@example.org"})}}}},
         {{"params", {{"contact", "Invalid input"}}}}},
        {"a key id off its pattern",
         {{"provider", "Test CA"}, {"params", {{"termsOfServiceAgreed", true}, {"eab-kid", "x;rm"}}}},
         {{"params", {{"eab-kid", "Invalid input"}}}}},
        {"a key without rule", {{"provider", "Test CA"}, {"typo", 1}}, {{"typo", "Unexpected input"}}},
        {"a comment of 200",
         {{"provider", "Test CA"}, {"comment", std::string(200, 'c')}, {"params", {{"termsOfServiceAgreed", true}}}},
         "<no error>"},
        {"a comment of 201",
         {{"provider", "Test CA"}, {"comment", std::string(201, 'c')}, {"params", {{"termsOfServiceAgreed", true}}}},
         {{"comment", "Invalid input"}}},
        {"no provider", {{"comment", "x"}}, {{"provider", "Missing input"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorsOf([&] { TlsAccount(*conn, c.input, "en"); }), c.errors) << c.what;
    EXPECT_THROW(TlsAccount(*conn, json{{"provider", "Nobody"}}, "en"), basic_Object::NotFoundException);
}

TEST_P(TlsAccounts, OnlyTheNamedParametersAreKept)
{
    TlsAccount a(*conn,
                 json{{"provider", "Test CA"},
                      {"params", {{"termsOfServiceAgreed", true}, {"contact", json::array({"a@example.org"})}, {"extra", "x"}}}},
                 "en");
    EXPECT_EQ(a.getParams(), json::parse(R"({"termsOfServiceAgreed": true, "contact": ["a@example.org"]})"));
    const json shown = a;
    EXPECT_FALSE(shown.contains("params"));
    EXPECT_FALSE(shown.contains("certificates")) << "an account from input has no count";
    EXPECT_EQ(shown["logo"], "logo.svg");
}

TEST_P(TlsAccounts, TheStoredAccountShowsNeitherItsKeyNorItsParameters)
{
    const json object = {{"privateKey", "-----BEGIN PRIVATE KEY-----\nSECRETKEY\n-----END PRIVATE KEY-----"},
                         {"url", "https://ca.test/acct/1"}};
    const uint64_t id = stored(1, object, "mine");
    EXPECT_EQ(text("SELECT SA_CUSTOMERID FROM SSLACCOUNTS"), "1");
    EXPECT_EQ(text("SELECT SA_STATUS FROM SSLACCOUNTS"), "1");
    EXPECT_EQ(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS").find("SECRETKEY"), std::string::npos);

    TestCaller owner{1, 1, "en"};
    TlsAccount a(*conn, id, "en", &owner);
    EXPECT_EQ(a.getAccountObject(), object);
    const json shown = a;
    EXPECT_EQ(shown.dump().find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(shown, json::parse(R"({"id": )" + std::to_string(id) + R"(, "accountId": "acct-1", "certificates": 0,
        "comment": "mine", "created": "2026-03-04T05:06:07Z", "logo": "logo.svg", "logoDark": "dark.svg",
        "provider": "Test CA"})"));

    TestCaller other{2, 2, "en"};
    EXPECT_THROW(TlsAccount(*conn, id, "en", &other), basic_Object::NotFoundException);
    EXPECT_EQ(TlsAccount::getList(*conn, other).size(), 0u);
    EXPECT_EQ(TlsAccount::getList(*conn, owner).size(), 1u);
    exec("UPDATE SSLPROVIDERS SET SP_CONFIG_TS=NULL");
    EXPECT_EQ(TlsAccount::getList(*conn, owner).size(), 0u) << "a provider never registered lists nothing";
}

TEST_P(TlsAccounts, AnEditChangesOnlyTheComment)
{
    const uint64_t id = stored(1, {{"privateKey", "k"}}, "before");
    TestCaller owner{1, 1, "en"};
    {
        TlsAccount a(*conn, id, "en", &owner);
        a.edit(json{{"params", {{"termsOfServiceAgreed", false}}}, {"provider", "Other"}});
        a.save(*conn, owner);
    }
    EXPECT_EQ(text("SELECT SA_COMMENT FROM SSLACCOUNTS"), "before");
    EXPECT_EQ(text("SELECT SA_PROVIDERID FROM SSLACCOUNTS"), text("SELECT SP_ID FROM SSLPROVIDERS"));
    {
        TlsAccount a(*conn, id, "en", &owner);
        a.edit(json{{"comment", nullptr}});
        a.save(*conn, owner);
    }
    EXPECT_EQ(text("SELECT SA_COMMENT FROM SSLACCOUNTS"), "<null>");
    TlsAccount a(*conn, id, "en", &owner);
    EXPECT_EQ(errorsOf([&] { a.edit(json{{"comment", "two\nlines"}}); }), json({{"comment", "Invalid input"}}));
    EXPECT_EQ(text("SELECT SA_ACCOUNTID FROM SSLACCOUNTS"), "acct-1");
}

TEST_P(TlsAccounts, RemovalIsLimitedToTheCallersCustomer)
{
    const uint64_t id = stored(1, {{"privateKey", "k"}});
    TestCaller owner{1, 1, "en"};
    TlsAccount a(*conn, id, "en", &owner);
    a.removeInt(*conn, 2);
    EXPECT_EQ(a.getId(), 0u);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "1");
    TlsAccount b(*conn, id, "en", &owner);
    EXPECT_THROW(b.removeInt(*conn, 0), std::runtime_error);
    b.remove(*conn, owner);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "0");
}

TEST_P(TlsAccounts, FormerAccountsGetTheirAccountObjectAtStart)
{
    std::unique_ptr<TlsKey> key = TlsKey::generate("rsa-2048");
    // The former client's form: the RSA key as DER, encrypted.
    const std::string pem = key->pem();
    std::string der;
    {
        std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
        ASSERT_TRUE(pkey);
        unsigned char* out = nullptr;
        const int n = i2d_PrivateKey(pkey.get(), &out);
        ASSERT_GT(n, 0);
        der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        OPENSSL_free(out);
    }
    const std::string enc = Crypt::encrypt(der.data(), der.size());
    auto s = conn->prepare(
        "INSERT INTO ACMEACCOUNTS (AA_ID, AA_CUSTOMERID, AA_KEY, AA_AGREEMENT, AA_REGID, AA_CREATE_TS) VALUES "
        "(5, 1, :1, 'https://ca.test/terms', '77', '2019-02-03 04:05:06')");
    s->bindString(enc.c_str());
    s->execute();
    exec("INSERT INTO ACMEACCOUNTS (AA_ID, AA_CUSTOMERID, AA_KEY) VALUES (6, 1, 'garbage')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_AUTHID) VALUES (10, 1, 1, 5)");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_AUTHID) VALUES (11, 1, 1, 6)");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_AUTHID) VALUES (12, 1, 1, 99)");
    testsupport::CaptureChannel log(Log::DEBUG);
    TlsAccount::migrateOld(*conn);

    const json object = json::parse(Crypt::decrypt(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS WHERE SA_ID=10")));
    EXPECT_EQ(object["privateKey"], pem);
    EXPECT_EQ(object["agreement"], "https://ca.test/terms");
    EXPECT_EQ(object["termsOfServiceAgreed"], true);
    EXPECT_EQ(object["id"], "77");
    EXPECT_EQ(object["createdAt"], "2019-02-03T04:05:06+0000");
    EXPECT_FALSE(object.contains("url"));
    EXPECT_EQ(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS WHERE SA_ID=11"), "<null>");
    EXPECT_EQ(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS WHERE SA_ID=12"), "<null>");
    bool warned = false;
    for (const auto& [level, line] : log.got) {
        warned = warned || line == "- SA_AUTHID=6 importing old key failed";
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
    EXPECT_TRUE(warned);

    TlsAccount::resetOldMigration(*conn);
    EXPECT_EQ(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS WHERE SA_ID=10"), "<null>");
}

} // namespace

QV_ON_BOTH_BACKENDS(TlsAccounts);

} // namespace tlsaccount_test
