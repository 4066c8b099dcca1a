// TLS products and the certificate log on SQLite and MariaDB: a product as
// the module hands it over (the rules, the stored flag bits, what reads
// back), the lookups by code along the customer tree, and the log of a
// certificate, which is written once and goes with its certificate.

#include "CustomerFixture.h"

#include "server/Objects/Tls/TlsLog.h"
#include "server/Objects/Tls/TlsProduct.h"

#include <nlohmann/json.hpp>

namespace tlsproduct_test {

namespace {

using json = nlohmann::json;
using Objects::TlsProduct;

// Fixture for the tests below. Each one starts from the base class's database plus one account and
// one certificate, and reaches the tables through exec() for writes and text() for single values.
class TlsProducts : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        // The base has to run first, because the inserts need its connection and tables. Both rows
        // hang on customer 1. Account 5 has no provider yet; the lookup test sets one.
        PanelDb::SetUp();
        exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_STATUS) VALUES (5, 1, 1)");
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID) VALUES (10, 'a', 1)");
    }

    // Joins six columns into one string, so a case can state a whole stored row as a literal. The
    // order is flags, free, san, default key, validation, active. An unset default key shows as
    // two slashes in a row, as in "17/0/0//0/1".
    std::string row(uint64_t id)
    {
        return text("SELECT SPR_FLAGS FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(id)) + "/" +
               text("SELECT SPR_FREE FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(id)) + "/" +
               text("SELECT SPR_SAN FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(id)) + "/" +
               text("SELECT SPR_KEY_DEFAULT FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(id)) + "/" +
               text("SELECT SPR_VALIDATION FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(id)) + "/" +
               text("SELECT SPR_ACTIVE FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(id));
    }
};

// n letters of two bytes each.
std::string wideName(int n)
{
    // Makes byte length and character length differ: 64 letters take 128 bytes, so a limit counted
    // in bytes would show up.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "\xc3\xa9";
    return s;
}

// The smallest accepted input. The cases overlay their own keys on a copy, so each differs from a
// valid product only in what it names.
const json kMinimal = {{"id", "lets-encrypt"}, {"name", "Let's Encrypt"}, {"type", "tls"}, {"validation", "DV"}};

TEST_P(TlsProducts, AProductIsStoredWithItsFlagBitsAndReadsBackAsStored)
{
    // The flags can be read off the rows: 1 is in each of them, 2 comes with a non-zero san, 4
    // with wildcard, and 16 where www is not covered. So san -1 with wildcard gives 1 + 2 + 4 = 7.
    // Allowing extra names also turns sanWww on, although the input doesn't set it. Validation DV,
    // OV and EV is stored as 0, 1 and 2.
    struct Case {
        const char* what;
        json extra;
        const char* stored; // flags/free/san/keyDefault/validation/active
        bool sanWww, wildcard;
    } cases[] = {
        {"only the required keys", json::object(), "17/0/0//0/1", false, false},
        {"www and wildcard", {{"sanWww", true}, {"wildcard", true}, {"free", true}}, "5/1/0//0/1", true, true},
        {"names allowed", {{"san", 999999}, {"keyDefault", "ec-secp384r1"}}, "3/0/999999/ec-secp384r1/0/1", true, false},
        {"organisation validated", {{"validation", "OV"}, {"san", -1}, {"wildcard", true}}, "7/0/-1//1/1", true, true},
        {"mail certificates", {{"type", "smime"}, {"validation", "EV"}}, "17/0/0//2/1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json input = kMinimal;
        input.update(c.extra);
        TlsProduct p(input, 5, "en");
        // All cases save the same code under account 5, so saving must accept a repeated code and
        // hand out a new id each time.
        p.save(*conn);
        ASSERT_NE(p.productId, 0u);
        EXPECT_EQ(row(p.productId), c.stored);
        TlsProduct back(*conn, p.productId, "en");
        EXPECT_EQ(back.sanWww_, c.sanWww);
        EXPECT_EQ(back.wildcard_, c.wildcard);
        EXPECT_TRUE(back.preferEc);
        EXPECT_EQ(back.tlsAccountId, 5u);
        // The type is not kept from the input: the smime case is expected to read back as "tls"
        // too. Validation does survive the trip through its number.
        const json out = back;
        EXPECT_EQ(out.value("type", ""), "tls");
        EXPECT_EQ(out.value("validation", ""), input.value("validation", ""));
        EXPECT_EQ(out.value("id", ""), "lets-encrypt");
        // Stored products are never written again.
        try {
            back.save(*conn);
            ADD_FAILURE() << "a stored product was saved again";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "### not implemented ###");
        }
    }
    EXPECT_THROW(TlsProduct(*conn, 999, "en"), basic_Object::NotFoundException);
}

TEST_P(TlsProducts, InputOutsideTheRulesIsRefusedWithTheKeyThatFailed)
{
    // Nine keys are known, so "price" is the tenth. The san cases sit just outside the accepted
    // range: 999999 and -1 pass in the test above, 1000000 and -2 fail here.
    struct Case {
        const char* what;
        json change;
        const char* key;
        const char* error;
    } cases[] = {
        {"a tenth key", {{"price", 3}}, "price", "Unexpected input"},
        {"no name", {{"name", nullptr}}, "name", "Invalid input"},
        {"a validation with more around it", {{"validation", "DVX"}}, "validation", "Invalid input"},
        {"another type", {{"type", "code"}}, "type", "Invalid input"},
        {"too many names", {{"san", 1000000}}, "san", "Invalid input"},
        {"below unlimited", {{"san", -2}}, "san", "Invalid input"},
        {"a fraction", {{"san", 2.5}}, "san", "Invalid input"},
        {"an empty key type", {{"keyDefault", ""}}, "keyDefault", "Invalid input"},
        {"a code of 65 bytes", {{"id", std::string(65, 'c')}}, "id", "Invalid input"},
        {"a name of 65 characters", {{"name", wideName(65)}}, "name", "Invalid input"},
        {"a boolean as text", {{"free", "true"}}, "free", "Invalid input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json input = kMinimal;
        // update() stores a null as a value and doesn't remove the key, so the "no name" case
        // tests a null name. An absent key is tested after the loop and has its own message.
        input.update(c.change);
        // The constructor does the checking, so a refused input never gets as far as save().
        const json errors = errorsOf([&] { TlsProduct p(input, 5, "en"); });
        EXPECT_EQ(errors.value(c.key, ""), c.error) << errors.dump();
    }
    json missing = kMinimal;
    missing.erase("validation");
    EXPECT_EQ(errorsOf([&] { TlsProduct p(missing, 5, "en"); }).value("validation", ""),
              "Missing input");
    // 64 characters of two bytes each are a valid name.
    const std::string name = wideName(64);
    json wide = kMinimal;
    wide["name"] = name;
    TlsProduct p(wide, 5, "en");
    p.save(*conn);
    EXPECT_EQ(text("SELECT SPR_NAME FROM SSLPRODUCTS WHERE SPR_ID=" + std::to_string(p.productId)), name);
    // Only the wide name was saved, so a single row shows that the refused inputs left nothing
    // behind.
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLPRODUCTS"), "1");
}

TEST_P(TlsProducts, ACodeFindsTheNearestRegisteredProductAndTwoOfOnesOwnAreAmbiguous)
{
    // The provider table as far as the lookups read it, where the provider
    // objects have not made it yet.
    try {
        text("SELECT COUNT(*) FROM SSLPROVIDERS");
    } catch (const DB::DBException&) {
        exec("CREATE TABLE SSLPROVIDERS (SP_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, SP_NAME "
             "VARCHAR(64), SP_MODULE VARCHAR(64), SP_CONFIG TEXT, SP_CACHE TEXT, SP_CONFIG_TS DATETIME)");
    }
    // Customers form a tree of nested left and right bounds. Raising the right bound of customer 1
    // to 4 makes room for customer 2 at 2 to 3 beneath it.
    exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1");
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
         "(2, 'C200', 1, 2, 3, 2)");
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_CONFIG_TS) VALUES (7, 'ca', '2026-01-01 00:00:00')");
    // Without SP_CONFIG_TS the provider counts as unregistered, which hides product 121 from the
    // lists.
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME) VALUES (8, 'unregistered')");
    exec("UPDATE SSLACCOUNTS SET SA_PROVIDERID=7 WHERE SA_ID=5");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_STATUS, SA_PROVIDERID) VALUES (6, 2, 1, 7)");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_STATUS, SA_PROVIDERID) VALUES (9, 2, 1, 7)");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_STATUS, SA_PROVIDERID) VALUES (12, 2, 1, 8)");
    // Columns are id, account, code, name, free, validation. 'le' exists above the reseller (51),
    // twice in its own accounts (61, 91) and under the unregistered provider (121). Product 63 has
    // no code, and 62 is the only one with validation 1.
    const char* rows[] = {
        "(51, 5, 'le', 'Admin LE', 1, 0)", "(61, 6, 'le', 'Own LE', 1, 0)", "(91, 9, 'le', 'Second LE', 1, 0)",
        "(62, 6, 'ov', 'Org', 1, 1)",      "(63, 6, NULL, 'Old', 1, 0)",    "(121, 12, 'le', 'Hidden', 1, 0)",
    };
    for (const char* r : rows)
        exec(std::string("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_FREE, "
                         "SPR_VALIDATION) VALUES ") + r);
    const TestCaller reseller{2, 1, "en"};
    const TestCaller top{1, 1, "en"};

    // Keeps the list order and ends each id with a space, so the comparisons check order as well
    // as content.
    auto ids = [](const std::list<TlsProduct>& list) {
        std::string out;
        for (const auto& p : list)
            out += std::to_string(p.productId) + " ";
        return out;
    };
    // One product per code, the customer's own before the one above it.
    EXPECT_EQ(ids(TlsProduct::getList(*conn, reseller, true)), "61 ");
    // The search only goes upwards: customer 1 gets its own 51 and nothing from the accounts of
    // customer 2.
    EXPECT_EQ(ids(TlsProduct::getList(*conn, top, true)), "51 ");
    // The lookup by code settles on the same product as the list, 61 rather than 91.
    EXPECT_EQ(TlsProduct(*conn, "le", reseller, "en").productId, 61u);
    EXPECT_EQ(TlsProduct(*conn, "le", top, "en").productId, 51u);
    EXPECT_THROW(TlsProduct(*conn, "ov", reseller, "en"), basic_Object::NotFoundException);
    // An account's list has every offered product of a registered provider,
    // by name.
    EXPECT_EQ(ids(TlsProduct::getList(*conn, 6, "en")), "63 62 61 ");
    // The unregistered provider empties the account's list, but loading product 121 by its id
    // still works.
    EXPECT_TRUE(TlsProduct::getList(*conn, 12, "en").empty());
    EXPECT_EQ(TlsProduct(*conn, 121, "en").name_, "Hidden");

    // Among the caller's own accounts a code alone is ambiguous.
    EXPECT_EQ(errorsOf([&] { TlsProduct(*conn, "le", 0, reseller, "en"); }),
              json("Ambiguous TLS product ID, you need to submit also the account ID"));
    // Account 0 above means none was given, and 'le' then matches in accounts 6 and 9. Naming
    // account 9 settles it. Account 5 belongs to customer 1, so this lookup doesn't reach it for
    // the reseller, even though the tree lookup takes parents into account.
    EXPECT_EQ(TlsProduct(*conn, "le", 9, reseller, "en").productId, 91u);
    EXPECT_THROW(TlsProduct(*conn, "le", 5, reseller, "en"), basic_Object::NotFoundException);
}

TEST_P(TlsProducts, TheLogOfACertificateIsAppendOnlyAndGoesWithIt)
{
    EXPECT_TRUE(Objects::TlsCertLog::getList(*conn, 10).empty());
    Objects::TlsCertLog::write(*conn, 10, "Cert created (API)");
    Objects::TlsCertLog::write(*conn, 10, "Certificate requested (certwright)");
    // The two writes may carry equal timestamps, and the first one written must still come first.
    const auto log = Objects::TlsCertLog::getList(*conn, 10);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.front().getMessage(), "Cert created (API)");
    Objects::TlsCertLog stored = log.front();
    try {
        stored.save(*conn);
        ADD_FAILURE() << "a stored entry was saved again";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TlsCertLog can't be updated!");
    }
    exec("INSERT INTO TLSLOG (TL_CERTID, TL_TIMESTAMP, TL_MSG) VALUES (10, '2024-03-01 12:00:05', 'old')");
    // This entry was inserted last but has the oldest timestamp, so finding it in front shows that
    // the list is ordered by time and not by insertion.
    const json first = Objects::TlsCertLog::getList(*conn, 10).front();
    // The stored time comes out in ISO form marked as UTC, with the hour unchanged. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(first, (json{{"timestamp", "2024-03-01T12:00:05Z"}, {"msg", "old"}}));
    // An entry for no certificate is refused by the database.
    EXPECT_THROW(Objects::TlsCertLog::write(*conn, 999, "x"), DB::DBException);
    // Three entries exist at this point, and deleting the certificate must take them all along.
    // SQLite enforces foreign keys only where the connection has them switched on, and the refusal
    // above relies on that as well.
    exec("DELETE FROM SSLCERTS WHERE SSL_ID=10");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSLOG"), "0");
}

} // namespace

// TEST_P only defines the test bodies. They run once the suite is instantiated with its
// parameters, here one per database.
QV_ON_BOTH_BACKENDS(TlsProducts);

} // namespace tlsproduct_test
