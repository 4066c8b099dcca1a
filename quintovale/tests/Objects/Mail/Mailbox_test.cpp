// Mailboxes and forward addresses on SQLite and MariaDB: the input rules
// with their hostile rows, what loading shows of stored rows, saving with
// the checks against the database and the mail server, forward loops, the
// stored password forms, and the widths the columns hold.

#include "CustomerFixture.h"

#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Core/QvDefaults.h"

#include "common/Crypt.h"
#include "common/Lua/lua_qv_crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <crypt.h>

#include <cstdlib>
#include <string>

namespace mailbox_test {

namespace {

using json = nlohmann::json;
using customertest::PanelDb;
using Objects::Mailbox;

// A forward-only address that passes every rule; each row changes it.
json validForward()
{
    // The patches are merged over this object, so a row's expected errors come from its patch
    // alone. No password is given because the address is neither a mailbox nor self-service, the
    // two cases in which the rows below find one missing.
    return json{{"name", "info"},
                {"domain", "site.test"},
                {"mailbox", false},
                {"forward", {{"enabled", true}, {"addresses", {"x@elsewhere.test"}}}}};
}

// This stage needs no database: the constructor alone checks the JSON, and errorsOf turns what it
// throws into a value to compare. Two boundaries come from how values are stored. Thresholds are
// kept in hundredths, so 0.01 becomes 1 and is accepted, while 0.004 would become 0 and is
// refused. Quotas arrive in KiB and are kept in bytes, so 9007199254740992 KiB, which is 2^53,
// would be 2^63 bytes, one more than a signed 64-bit column can hold.
TEST(MailboxInput, EveryRuleAcceptsWhatItShouldAndRefusesTheRest)
{
    // Each string sits at a limit or one past it. The "é" takes two bytes in UTF-8, so subject128
    // is 128 characters but 129 bytes long; it has to pass, which shows that the subject is
    // measured in characters and not in bytes.
    const std::string longLocal(65, 'a'), password222(222, 'p'), subject128 = std::string(127, 'x') + "é";
    struct Case {
        const char* what;
        json patch;
        json errors; // "<no error>" when the input passes
    } cases[] = {
        {"the plain row", json::object(), "<no error>"},
        {"catch-all", {{"name", "*"}}, "<no error>"},
        {"capital letters", {{"name", "Info.Desk"}}, "<no error>"},
        {"leading dot", {{"name", ".info"}}, {{"name", "Invalid input"}}},
        {"trailing dot", {{"name", "info."}}, {{"name", "Invalid input"}}},
        {"65 characters", {{"name", longLocal}}, {{"name", "Invalid input"}}},
        {"name ending in a line feed", {{"name", "info\n"}}, {{"name", "Invalid input"}}},
        {"name with map syntax", {{"name", "a:b"}}, {{"name", "Invalid input"}}},
        {"name with a blank", {{"name", "a b"}}, {{"name", "Invalid input"}}},
        {"domain ending in a line feed", {{"domain", "site.test\n"}}, {{"domain", "Invalid input"}}},
        {"domain of digits", {{"domain", "site.123"}}, {{"domain", "Invalid input"}}},
        {"IDN domain", {{"domain", "bücher.test"}}, "<no error>"},
        {"222 printable characters", {{"password", password222}}, "<no error>"},
        {"223 characters", {{"password", password222 + "p"}}, {{"password", "Invalid input"}}},
        {"empty password", {{"password", ""}}, {{"password", "Invalid input"}}},
        {"password with a line feed", {{"password", "secret\n"}}, {{"password", "Invalid input"}}},
        {"password beyond ASCII", {{"password", "sécret"}}, {{"password", "Invalid input"}}},
        {"trash kept a year", {{"purgeTrash", 365}}, "<no error>"},
        {"trash 366 days", {{"purgeTrash", 366}}, {{"purgeTrash", "Invalid input"}}},
        {"trash -1", {{"purgeTrash", -1}}, {{"purgeTrash", "Invalid input"}}},
        {"quota past 32 bits", {{"quotaSize", 5000000000ull}}, "<no error>"},
        {"quota -1", {{"quotaSize", -1}}, {{"quotaSize", "Invalid input"}}},
        // Stored in bytes in a signed 64-bit column: more would wrap.
        {"quota beyond the column", {{"quotaSize", 9007199254740992ull}}, {{"quotaSize", "Invalid input"}}},
        {"threshold 0", {{"spamfilter", {{"warnThreshold", 0}}}}, {{"spamfilter", {{"warnThreshold", "Invalid input"}}}}},
        {"threshold -1", {{"spamfilter", {{"rejectThreshold", -1}}}},
         {{"spamfilter", {{"rejectThreshold", "Invalid input"}}}}},
        {"thresholds 0.5 and 5", {{"spamfilter", {{"warnThreshold", 0.5}, {"rejectThreshold", 5}}}}, "<no error>"},
        {"threshold beyond its column", {{"spamfilter", {{"warnThreshold", 3e7}}}},
         {{"spamfilter", {{"warnThreshold", "Invalid input"}}}}},
        // The agent's bounds: what is taken here is never refused there.
        {"thresholds of a hundredth and a million", {{"spamfilter", {{"warnThreshold", 0.01}, {"rejectThreshold", 1e6}}}},
         "<no error>"},
        {"threshold stored as 0", {{"spamfilter", {{"warnThreshold", 0.004}}}},
         {{"spamfilter", {{"warnThreshold", "Invalid input"}}}}},
        {"the smallest double", {{"spamfilter", {{"warnThreshold", 2.2250738585072014e-308}}}},
         {{"spamfilter", {{"warnThreshold", "Invalid input"}}}}},
        {"threshold past a million", {{"spamfilter", {{"rejectThreshold", 1000000.01}}}},
         {{"spamfilter", {{"rejectThreshold", "Invalid input"}}}}},
        {"subject of 128 characters", {{"autoreply", {{"subject", subject128}}}}, "<no error>"},
        {"subject of 129 characters", {{"autoreply", {{"subject", subject128 + "x"}}}},
         {{"autoreply", {{"subject", "Invalid input"}}}}},
        {"subject with a line break", {{"autoreply", {{"subject", "away\nBcc: x@y.test"}}}},
         {{"autoreply", {{"subject", "Invalid input"}}}}},
        {"subject ending in a line feed", {{"autoreply", {{"subject", "away\n"}}}},
         {{"autoreply", {{"subject", "Invalid input"}}}}},
        {"empty subject", {{"autoreply", {{"subject", ""}}}}, {{"autoreply", {{"subject", "Invalid input"}}}}},
        {"text with line breaks", {{"autoreply", {{"text", "Away.\n\nBack soon."}}}}, "<no error>"},
        {"end as RFC 3339", {{"autoreply", {{"end", "2030-01-31T12:00:00Z"}}}}, "<no error>"},
        {"end in another form", {{"autoreply", {{"end", "31.01.2030"}}}}, {{"autoreply", {{"end", "Invalid input"}}}}},
        {"end null", {{"autoreply", {{"end", nullptr}}}}, "<no error>"},
        {"limit null", {{"limit", {{"perHour", nullptr}}}}, "<no error>"},
        {"limit as text", {{"limit", {{"perHour", "10"}}}}, {{"limit", {{"perHour", "Invalid input"}}}}},
        {"no archive copy", {{"bccInbound", ""}}, "<no error>"},
        {"archive without domain", {{"bccInbound", "archive"}}, {{"bccInbound", "Invalid input"}}},
        {"archive ending in a line feed", {{"bccOutbound", "a@b.test\n"}}, {{"bccOutbound", "Invalid input"}}},
        {"target without domain", {{"forward", {{"addresses", {"ok@a.test", "nodomain"}}}}},
         {{"forward", {{"addresses", "Invalid input (nodomain)"}}}}},
        {"target ending in a line feed", {{"forward", {{"addresses", {"ok@a.test\n"}}}}},
         {{"forward", {{"addresses", "Invalid input (ok@a.test\n)"}}}}},
        {"target with map syntax", {{"forward", {{"addresses", {"a@b.test, c@d.test"}}}}},
         {{"forward", {{"addresses", "Invalid input (a@b.test, c@d.test)"}}}}},
        {"alias", {{"aliases", {"sales"}}}, "<no error>"},
        {"alias with a domain", {{"aliases", {"sales@site.test"}}}, {{"aliases", "Invalid input (sales@site.test)"}}},
        {"alias with a line feed", {{"aliases", {"sales\nroot"}}}, {{"aliases", "Invalid input (sales\nroot)"}}},
        {"alias with map syntax", {{"aliases", {"a:b"}}}, {{"aliases", "Invalid input (a:b)"}}},
        {"aliases as text", {{"aliases", "sales"}}, {{"aliases", "Array expected"}}},
        {"unknown key", {{"quota", 5}}, {{"quota", "Unexpected input"}}},
        {"mailbox without password", {{"mailbox", true}}, {{"password", "Missing input"}}},
        {"self-service without password", {{"selfService", true}}, {{"password", "Missing input"}}},
        {"mailbox with password", {{"mailbox", true}, {"password", "secret"}}, "<no error>"},
    };
    // Each row starts from a fresh valid body, so no patch leaks into the next one, and c.what
    // names the row when its comparison fails.
    for (const Case& c : cases) {
        json body = validForward();
        // A merge patch joins nested objects key by key but replaces arrays whole. A patch holding
        // just forward.addresses therefore keeps forward.enabled from the base, and its target
        // list takes the place of the old one.
        body.merge_patch(c.patch);
        EXPECT_EQ(errorsOf([&] { Mailbox m(body, "en"); }), c.errors) << c.what;
    }
    // Leaving the key out is an error of its own: the constructor does not assume false.
    json noMailbox = validForward();
    noMailbox.erase("mailbox");
    EXPECT_EQ(errorsOf([&] { Mailbox m(noMailbox, "en"); }), (json{{"mailbox", "Missing input"}}));

    // The spam lists are measured by their lengths plus their count.
    const std::string entry = "*@" + std::string(200, 'a') + ".test";
    // An entry is 2 + 200 + 5 = 207 characters and counts as 208. 65536 / 208 gives 315 entries,
    // which add up to 65520 and leave 16 for one shorter entry.
    std::vector<std::string> list(65536 / (entry.size() + 1), entry);
    const size_t size = list.size() * (entry.size() + 1);
    // The 8 taken off here are "*@", ".test" and the one counted per entry. With 65520 used, 8
    // letters remain, so the last entry is 15 characters and counts 16, which brings the list to
    // exactly 65536.
    list.push_back("*@" + std::string(65536 - size - 8, 'b') + ".test");
    json fits = validForward();
    // Assigning replaces the whole spamfilter object, so the list under test is the one thing
    // measured in it. The same holds for the deny list below.
    fits["spamfilter"] = {{"allowList", list}};
    EXPECT_EQ(errorsOf([&] { Mailbox m(fits, "en"); }), "<no error>");
    // One more letter after "*@" takes the total to 65537, the smallest size that is refused.
    // Trying it on the other list shows that both lists have the same limit.
    list.back().insert(2, "b");
    fits["spamfilter"] = {{"denyList", list}};
    EXPECT_EQ(errorsOf([&] { Mailbox m(fits, "en"); }), (json{{"spamfilter", {{"denyList", "Input too large"}}}}));
}

// The modified list names the fields an edit really changed. Input that repeats the present value
// must leave no entry there.
TEST(MailboxInput, AnEditRecordsOnlyWhatChanges)
{
    Mailbox m(json{{"name", "info"}, {"domain", "site.test"}, {"mailbox", true}, {"password", "secret"}}, "en");
    // Construction may fill the list as well, so it is emptied to leave just what the edit below
    // adds.
    m.modified.clear();
    // The name equals the stored one and greylisting is already off, so of the three keys given
    // the end date alone counts as a change.
    m.edit(json{{"name", "info"}, {"greylisting", false}, {"autoreply", {{"end", "2030-01-31T12:00:00Z"}}}});
    EXPECT_EQ(m.modified, (std::vector<std::string>{"autoreply_end"}));
    json view = m;
    // The date is read into a point in time and written out anew, so the view ends in +0000
    // although the input ended in Z.
    EXPECT_EQ(view["autoreply"]["end"], "2030-01-31T12:00:00+0000");
    // In an edit, null unsets a value, while a key left out keeps it. The hourly limit was unset
    // before, and nulling it again is accepted.
    m.edit(json{{"autoreply", {{"end", nullptr}}}, {"limit", {{"perHour", nullptr}}}});
    view = m;
    EXPECT_TRUE(view["autoreply"]["end"].is_null()) << view.dump();
    EXPECT_FALSE(view.contains("password"));
    // An edit does not need the required keys, but names none it lacks.
    EXPECT_EQ(errorsOf([&] { m.edit(json{{"quota", 1}}); }), (json{{"quota", "Unexpected input"}}));
}

// The call has two results: it returns the keys an owner may set and removes the same keys from
// the body passed in. The caller can then treat what remains, here the description, under other
// rules.
TEST(MailboxSelfService, OnlyTheOwnersKeysMoveOut)
{
    json body = {{"password", "x"}, {"forward", {{"enabled", false}}}, {"description", "mine"}};
    const json moved = Mailbox::extractSelfServicePayload(body, 0);
    EXPECT_EQ(moved, (json{{"password", "x"}, {"forward", {{"enabled", false}}}}));
    EXPECT_EQ(body, (json{{"description", "mine"}}));
    json empty = json::object();
    // With nothing to move, the result is an empty object and not null, so callers can use it as
    // an object without a check.
    EXPECT_EQ(Mailbox::extractSelfServicePayload(empty, 0), json::object());
    EXPECT_TRUE(empty.empty());
    json notAnObject = json::array({1});
    // A body that is no JSON object is not turned into an input error here; the type error of the
    // JSON library reaches the caller.
    EXPECT_THROW(Mailbox::extractSelfServicePayload(notAnObject, 0), json::type_error);
}

// Adds nothing to PanelDb. The type exists because GoogleTest takes the suite name from the
// fixture class, and the instantiation further down refers to that name.
class MailboxPasswords : public PanelDb {};

// Goes from writing to reading: first the form hashPassword produces, then a table of stored forms
// that checkPassword has to accept or refuse.
TEST_P(MailboxPasswords, EveryStoredFormIsReadAndOnlyTheStrongOneWritten)
{
    const std::string hash = Mailbox::hashPassword("s3cret pw");
    // The prefix {SHA512-CRYPT} has 14 characters and $6$ adds 3, hence 17. This is an ASSERT
    // because the offset 14 used further down depends on it.
    ASSERT_EQ(hash.substr(0, 17), "{SHA512-CRYPT}$6$") << hash;
    EXPECT_NE(Mailbox::hashPassword("s3cret pw"), hash) << "a fresh salt each time";
    // Dovecot's scheme: the crypt text after the prefix.
    struct crypt_data data {};
    // crypt_r takes the method, cost and salt from the start of an existing hash, so giving it the
    // stored text as the setting yields the same text again when the password is right. The
    // crypt_data must be zeroed before its first use, which the empty braces do.
    EXPECT_EQ(std::string(crypt_r("s3cret pw", hash.c_str() + 14, &data)), hash.substr(14));

    // With no random bytes passed in, the library draws the salt itself. A cost of 5 means 2^5 =
    // 32 rounds, which keeps the hash quick to compute.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2y$", 5, nullptr, 0, setting, sizeof setting), nullptr);
    // The pointer crypt_r returns points into the crypt_data it was given, so each hash has its
    // own buffer and is copied into a string at once.
    struct crypt_data bdata {};
    const std::string bcrypt = std::string("{BLF-CRYPT}") + crypt_r("s3cret pw", setting, &bdata);
    const auto md5 = Hash::hash("s3cret pw", Hash::MD5);
    // The last argument picks the case of the digits: false gives lower case, the form that
    // matches, and true gives the capitals that one row below expects to be refused.
    const std::string md5hex = StringUtil::toHex(md5.data(), md5.size(), false);
    // The encoder returns memory the caller has to release with free, so the pointer is held with
    // free as its deleter.
    std::unique_ptr<char, decltype(&std::free)> cram(crammd5_encode("s3cret pw"), &std::free);
    struct crypt_data mdata {};
    // This form and the unsalted one both begin with $1$. Here a salt and another $ follow, there
    // 32 hex digits. Both have to match their password, so checkPassword cannot decide by the
    // first three characters alone.
    const std::string md5crypt = crypt_r("s3cret pw", "$1$q1w2e3r4", &mdata);
    // rfind with position 0 is a test for the beginning of the string. A crypt library without
    // MD5-crypt returns a failure text instead of a hash, and the test stops here in that case,
    // before rows are built on it.
    ASSERT_EQ(md5crypt.rfind("$1$q1w2e3r4$", 0), 0u) << md5crypt;

    // The two flags are separate on purpose: encrypted says how the test prepares the value,
    // decrypt is what it passes on. With "ct:" unencrypted in the column, both settings of decrypt
    // must give a match. The last row matters because crypt functions report failure with a text
    // such as *0; a stored *0 must not be matched by a password that happens to read the same.
    struct Case {
        const char* what;
        std::string stored;
        bool encrypted; // how the column holds it
        bool decrypt;   // what the caller asks
        std::string clear;
        bool match;
    } cases[] = {
        {"SHA512-CRYPT", hash, true, true, "s3cret pw", true},
        {"SHA512-CRYPT, wrong password", hash, true, true, "s3cret pX", false},
        {"SHA512-CRYPT, already decrypted", hash, false, false, "s3cret pw", true},
        {"BLF-CRYPT", bcrypt, true, true, "s3cret pw", true},
        {"BLF-CRYPT, wrong password", bcrypt, true, true, "s3cret", false},
        {"unsalted MD5", "$1$" + md5hex, true, true, "s3cret pw", true},
        {"unsalted MD5 in capitals", "$1$" + StringUtil::toHex(md5.data(), md5.size(), true), true, true, "s3cret pw",
         false},
        {"CRAM-MD5", std::string("{CRAM-MD5}") + cram.get(), true, true, "s3cret pw", true},
        {"CRAM-MD5, wrong password", std::string("{CRAM-MD5}") + cram.get(), true, true, "other", false},
        {"clear text", "s3cret pw", true, true, "s3cret pw", true},
        {"clear text, case differs", "s3cret pw", true, true, "S3cret pw", false},
        {"clear text, a prefix of it", "s3cret pw", true, true, "s3cret", false},
        {"clear text unencrypted", "s3cret pw", false, false, "s3cret pw", true},
        // Read before decryption, whether or not decryption is asked for.
        {"ct: in the column", "ct:s3cret pw", false, false, "s3cret pw", true},
        {"ct: in the column, decryption asked", "ct:s3cret pw", false, true, "s3cret pw", true},
        // Encrypted, as earlier builds wrote it: the mark is no part of the
        // password.
        {"encrypted ct:", "ct:s3cret pw", true, true, "s3cret pw", true},
        {"encrypted ct:, mark included", "ct:s3cret pw", true, true, "ct:s3cret pw", false},
        {"MD5-crypt with its salt", md5crypt, true, true, "s3cret pw", true},
        {"MD5-crypt, wrong password", md5crypt, true, true, "s3cret", false},
        {"empty clear password", hash, true, true, "", false},
        {"empty stored value", "", false, false, "", false},
        {"empty stored value, clear given", "", false, true, "x", false},
        {"a crypt setting that is no hash", "{SHA512-CRYPT}*0", true, true, "*0", false},
    };
    for (const Case& c : cases) {
        // Encryption happens here and not in the table, so a row shows the stored form in readable
        // text.
        const std::string stored = c.encrypted ? Crypt::encrypt(c.stored) : c.stored;
        EXPECT_EQ(Mailbox::checkPassword(c.clear, stored, c.decrypt), c.match) << c.what;
    }
    // Something that does not decrypt matches nothing.
    EXPECT_FALSE(Mailbox::checkPassword("s3cret pw", "!!not base64!!", true));
}

// TEST_P bodies do not run until their suite is instantiated. Without this line the password tests
// would be built but not executed.
QV_ON_BOTH_BACKENDS(MailboxPasswords);

// One contract of the panel's customer with a zone on two mail servers, and
// one contract of another customer.
class Mailboxes : public PanelDb {
protected:
    // The numbers given here are used throughout the tests: servers 5 and 6, contracts 7 and 8,
    // domains 10 and 20, hosts 100, 101 and 200. Changing one means changing the queries and
    // expected values below.
    void SetUp() override
    {
        // The base class goes first because the rows below refer to customer 1, server 1 and
        // contact 1, none of which is inserted here.
        PanelDb::SetUp();
        // Customers form a nested set. The bounds 2 and 3 leave no room between them, so this
        // customer is a leaf; its parent is customer 1.
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'c2', 1, 2, 3, 2)");
        exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_CONTACTID) VALUES (2, 2, 'other', 1)");
        exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, 0, 0)");
        // Server 5 has greylisting, the spam filter and outbound limits switched on, so tests see
        // these features unless they turn them off themselves. Server 6 keeps the column defaults
        // and mainly serves as a different server to move to.
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_CFG_USE_GL, MS_CFG_USE_SA, "
             "MS_OUTBOUND_LIMIT) VALUES (5, 1, 1, 1, 1, 1)");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED) VALUES (6, 1, 1)");
        // Their mail has no count limits (see the limits' own test).
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILQUOTA, "
             "HC_MAILLIMIT_HOUR, HC_MAILADDRS, HC_MAILBOXES) VALUES (7, 1, 'site', 1, 1000, 50, -1, -1)");
        // A mail quota of -1 means no limit, so the other customer's contract cannot fail a test
        // for lack of space.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILQUOTA, HC_MAILADDRS, "
             "HC_MAILBOXES) VALUES (8, 2, 'other', 1, -1, -1, -1)");
        // Both name columns hold the same text because the name is plain ASCII. The loading test
        // adds a domain for which they differ.
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (10, 'site.test', "
             "'site.test', 7, 0)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (20, 'other.test', "
             "'other.test', 8, 0)");
        // An empty host name stands for the domain itself. site.test is therefore on server 5 and
        // lists.site.test on server 6, which is what the refused move between servers relies on.
        host(100, 10, "", 5);
        host(101, 10, "lists", 6);
        host(200, 20, "", 5);
        // Each customer gets its grants on its own contract and none on the other's. Tests that
        // need a customer to reach further add the missing grant themselves.
        for (auto [customer, contract] : {std::pair{1, 7}, std::pair{2, 8}})
            for (int permission : {0, 7})
                exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                     "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " +
                     std::to_string(permission) + ", 1, " + std::to_string(contract) + ", 0)");
    }
    // The defaults are a static map shared by the whole process, so an entry set in one test would
    // still be there in the next. Erasing a key that was not set does nothing, which lets this run
    // after every test.
    void TearDown() override
    {
        QvDefaults::_defaults.erase("mail.forwards.blacklist");
        QvDefaults::_defaults.erase("mail.forwards.limit");
        PanelDb::TearDown();
    }

    // Writes the host straight into the table; addresses find their mail server through this row.
    void host(int id, int domainId, const std::string& name, int mailServer)
    {
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_MAILSERVERID) VALUES (" +
             std::to_string(id) + ", " + std::to_string(domainId) + ", '" + name + "', '" + name + "', " +
             std::to_string(mailServer) + ")");
    }

    // A stored row, as the agent's answers leave it; more columns and
    // values after the fixed ones.
    void row(int id, const std::string& name, int type, const std::string& more = "", const std::string& values = "",
             int contract = 7)
    {
        // The contract decides the domain: 7 gives site.test with host 100, any other number gives
        // other.test with host 200. The status is 1, an address the server has confirmed. Extra
        // columns and values are pasted in, so both texts must begin with a comma and list the
        // same number of items, as in ", MB_QUOTASIZE" with ", 512000". Type 1 is used for
        // mailboxes and 0 for forward-only addresses.
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, "
             "MB_TYPE, MB_STATUS" + more + ") VALUES (" + std::to_string(id) + ", 5, " + std::to_string(contract) +
             ", '" + name + "', '" + (contract == 7 ? "site.test" : "other.test") + "', " +
             (contract == 7 ? "100" : "200") + ", " + std::to_string(type) + ", 1" + values + ")");
    }

    // A new address saved by the caller.
    Mailbox create(json body, const UserInfo& caller)
    {
        // Either step throws when it refuses, so an object that is returned has been stored and
        // has its id.
        Mailbox m(body, "en");
        m.save(*conn, caller);
        return m;
    }

    json newMailbox(const std::string& name, const json& more = json::object())
    {
        json body = {{"name", name}, {"domain", "site.test"}, {"mailbox", true}, {"password", "Secret123"}};
        // Merging lets a test add keys or replace one of the defaults, such as the domain, without
        // repeating the rest.
        body.merge_patch(more);
        return body;
    }
    json newForward(const std::string& name, const std::vector<std::string>& targets)
    {
        // Needs no password because it is no mailbox. An empty target list stays in the body as an
        // empty array, which is how the tests ask for forwarding without a destination.
        return json{{"name", name},
                    {"domain", "site.test"},
                    {"mailbox", false},
                    {"forward", {{"enabled", true}, {"addresses", targets}}}};
    }

    // The ids match the rows of SetUp: panel acts for customer 1 with contract 7, otherCustomer
    // for customer 2 with contract 8.
    TestCaller panel{1, 1, "en"};
    TestCaller otherCustomer{2, 2, "en"};
};

// Follows one address through the whole path: JSON in, save, the columns as stored, and the object
// loaded back from them.
TEST_P(Mailboxes, ANewMailboxIsStoredForTheAgentWithItsAliases)
{
    // The input is mixed on purpose. "Info" is stored as info, which is why the alias info is
    // dropped as the mailbox's own name, and Sales and sales fold into one, leaving help and
    // sales.
    Mailbox m = create(newMailbox("Info", {{"quotaSize", 300},
                                           {"aliases", {"Sales", "sales", "info", "help"}},
                                           {"autoConfig", "imap-only"},
                                           {"purgeTrash", 365},
                                           {"spamfilter", {{"enabled", true}, {"warnThreshold", 5.5}, {"rejectThreshold", 10},
                                                           {"allowList", {"*@friends.test", "a@b.test"}}}}}),
                       panel);
    const std::string id = std::to_string(m.getId());
    EXPECT_EQ(text("SELECT MB_NAME || '@' || MB_DOMAIN FROM MAILBOXES WHERE MB_ID=" + id), "info@site.test");
    // Status 0 is an address the server has yet to create; the view at the end of this test calls
    // it "creating".
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=" + id), "0");
    EXPECT_EQ(text("SELECT MB_FOLDER FROM MAILBOXES WHERE MB_ID=" + id), "1");
    // None of these three ids was in the input. They are found from the domain name: host 100
    // belongs to contract 7 and is served by mail server 5.
    EXPECT_EQ(number("SELECT MB_SUBDOMAINID FROM MAILBOXES WHERE MB_ID=" + id), 100u);
    EXPECT_EQ(number("SELECT MB_CONTRACTID FROM MAILBOXES WHERE MB_ID=" + id), 7u);
    EXPECT_EQ(number("SELECT MB_MAILSERVERID FROM MAILBOXES WHERE MB_ID=" + id), 5u);
    // Given in KiB and stored in bytes: 300 becomes 307200. The view turns it back into 300.
    EXPECT_EQ(number("SELECT MB_QUOTASIZE FROM MAILBOXES WHERE MB_ID=" + id), 300u * 1024);
    EXPECT_EQ(number("SELECT MB_AUTOCONFIG FROM MAILBOXES WHERE MB_ID=" + id), 3u);
    EXPECT_EQ(number("SELECT MB_PURGE_TRASH FROM MAILBOXES WHERE MB_ID=" + id), 365u);
    // Thresholds are stored as whole hundredths, so 5.5 becomes 550.
    EXPECT_EQ(number("SELECT MB_SA_WARN FROM MAILBOXES WHERE MB_ID=" + id), 550u);
    // The list is kept in one column with a line feed between the entries.
    EXPECT_EQ(text("SELECT MB_SA_WHITELIST FROM MAILBOXES WHERE MB_ID=" + id), "*@friends.test\na@b.test");
    // One lower-case alias each; the mailbox's own name is no alias.
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILALIASES WHERE MA_MAILBOXID=" + id), "2");
    // With the count known to be two, the smallest and the largest name are the full set, whatever
    // order the rows come back in.
    EXPECT_EQ(text("SELECT MIN(MA_NAME) || ',' || MAX(MA_NAME) FROM MAILALIASES WHERE MA_MAILBOXID=" + id),
              "help,sales");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Mailbox added' AND LOG_DATA='info@site.test'"), "1");

    // Never in clear: encrypted SHA512-CRYPT, which the check reads back.
    const std::string stored = text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=" + id);
    EXPECT_EQ(stored.find("Secret123"), std::string::npos);
    // The column holds two layers: the encryption outside and the salted hash inside. Decrypting
    // yields the hash, not the password.
    EXPECT_EQ(Crypt::decrypt(stored).substr(0, 17), "{SHA512-CRYPT}$6$");
    EXPECT_TRUE(Mailbox::checkPassword("Secret123", stored, true));
    EXPECT_FALSE(Mailbox::checkPassword("Secret1234", stored, true));

    // Loaded again, with the next folder for the next address.
    const Mailbox loaded(*conn, m.getId(), "en");
    // The loader has already removed the encryption, so the getter returns the hash with its
    // prefix.
    EXPECT_EQ(loaded.getPassword(), Crypt::decrypt(stored));
    EXPECT_EQ(loaded.getAliases(), (std::vector<std::string>{"help", "sales"}));
    EXPECT_EQ(Mailbox::getNextMbFolder(*conn, 7), 2);
    const json view = loaded;
    EXPECT_EQ(view["status"], "creating");
    // An unset deny list is left out of the view, while an unset subject prefix shows as an empty
    // string.
    EXPECT_EQ(view["spamfilter"], (json{{"enabled", true}, {"warnThreshold", 5.5}, {"rejectThreshold", 10.0},
                                        {"allowList", {"*@friends.test", "a@b.test"}}, {"subjectPrefix", ""}}));
    EXPECT_EQ(view["quotaSize"], 300u);
    EXPECT_EQ(view["purgeTrash"], 365);
}

// These checks need stored data or the caller's rights, so they run in save and not in the
// constructor. All expected errors here come from bodies that pass the input rules.
TEST_P(Mailboxes, SaveRefusesWhatTheRecordDatabaseOrServerDoNotAllow)
{
    row(1, "taken", 1);
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (1, 'alias1')");
    // A removed alias frees its name.
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (1, 'gone', 1)");
    // The list is separated by commas, and the blank after the comma is not part of the second
    // name. The matching row writes the domain in capitals, and the message reports it in lower
    // case.
    QvDefaults::_defaults["mail.forwards.blacklist"] = "bad.test, worse.test";
    std::vector<std::string> many;
    for (int i = 0; i < 26; ++i)
        many.push_back("t" + std::to_string(i) + "@elsewhere.test");
    // The first 25 of the 26 targets, the most that is accepted, so the two rows stand on either
    // side of the limit.
    const std::vector<std::string> limit(many.begin(), many.begin() + 25);
    // Built outside the table because the flag sits inside the forward object, which newForward
    // has already filled.
    json srs = newForward("s", {"a@elsewhere.test"});
    srs["forward"]["srs"] = true;
    struct Case {
        const char* what;
        json body;
        json errors;
    } cases[] = {
        {"name in use", newMailbox("taken"), {{"name", "Name already in use"}}},
        {"name in use as an alias", newMailbox("alias1"), {{"name", "Name already in use"}}},
        {"aliases in use", newMailbox("fresh", {{"aliases", {"taken", "alias1", "gone"}}}),
         {{"aliases", "Already in use: taken,alias1"}}},
        {"blacklisted domain in capitals", newForward("f", {"X@BAD.TEST"}),
         {{"forward", {{"addresses", "Forwarding e-mails to domain 'bad.test' is not allowed."}}}}},
        {"catch-all mailbox", newMailbox("*"), {{"name", "Wildcard e-mail address only available for forwarding"}}},
        {"forward-only without forwarding", json{{"name", "f"}, {"domain", "site.test"}, {"mailbox", false}},
         {{"forward", {{"addresses", "Missing input"}}}}},
        {"forwarding without targets", newForward("f", {}), {{"forward", {{"addresses", "Missing input"}}}}},
        {"26 targets", newForward("f", many), {{"forward", {{"addresses", "Too many destination addresses"}}}}},
        {"25 targets", newForward("f", limit), "<no error>"},
        {"more quota than the contract has", newMailbox("big", {{"quotaSize", 1001}}),
         {{"quotaSize", "Not enough space available"}}},
        // Decided for a new address too: its server enforces limits, but
        // the contract has no owner who could change them.
        {"limit nobody may change here", newMailbox("l", {{"limit", {{"perHour", 10}}}}),
         {{"limit", {{"perHour", "Not permitted to change this setting"}}}}},
        // The mail server's switch alone decides whether forwards are
        // rewritten: Postfix cannot tell one address's from another's.
        {"SRS for one address", srs, {{"forward", {{"srs", "Sender rewriting is switched on or off for the whole mail server"}}}}},
    };
    for (const Case& c : cases) {
        // Construction stays outside errorsOf, so a body that broke an input rule would fail the
        // test instead of passing for an error of save.
        Mailbox m(c.body, "en");
        EXPECT_EQ(errorsOf([&] { m.save(*conn, panel); }), c.errors) << c.what;
    }
    // Only the one that passed is stored.
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILBOXES"), "2");

    // A stored address moved to a host on another mail server, and the
    // zone of another customer.
    Mailbox moved(*conn, 1, "en");
    moved.edit(json{{"domain", "lists.site.test"}});
    // This refusal is a plain message and not an object keyed by field, so it is compared as a
    // string.
    EXPECT_EQ(errorsOf([&] { moved.save(*conn, panel); }), "Selected domain is configured on a different mailserver");
    Mailbox foreign(newMailbox("x", {{"domain", "other.test"}}), "en");
    // Another customer's domain and one that does not exist give the same exception, so the answer
    // does not reveal which of the two it was.
    EXPECT_THROW(foreign.save(*conn, panel), basic_Object::NotFoundException);
    Mailbox unknown(newMailbox("x", {{"domain", "nosuch.test"}}), "en");
    EXPECT_THROW(unknown.save(*conn, panel), basic_Object::NotFoundException);
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILBOXES WHERE MB_DOMAIN<>'site.test'"), "0");
    // Nulling the domain would leave an address without one.
    Mailbox stored(*conn, 1, "en");
    // The edit itself accepts the null; save is where the missing domain is noticed.
    stored.edit(json{{"domain", nullptr}});
    EXPECT_EQ(errorsOf([&] { stored.save(*conn, panel); }), (json{{"domain", "Missing input"}}));
}

// Asking for a feature the server does not offer is no error: the save goes through and the
// feature is stored as off.
TEST_P(Mailboxes, FeaturesTheServerLacksAreStoredOff)
{
    exec("UPDATE MAILSERVERS SET MS_CFG_USE_GL=0, MS_CFG_USE_SA=0 WHERE MS_ID=5");
    Mailbox m = create(newMailbox("g", {{"greylisting", true},
                                        {"spamfilter", {{"enabled", true}, {"warnThreshold", 3}, {"denyList", {"*@x.test"}}}}}),
                       panel);
    const std::string id = std::to_string(m.getId());
    // Both flags are joined into one text, so "00" means that greylisting and the spam filter are
    // both off.
    EXPECT_EQ(text("SELECT MB_GREYLISTING || MB_SA_ENABLED FROM MAILBOXES WHERE MB_ID=" + id), "00");
    // The deny list was valid input, yet it is not kept when the filter is unavailable. text()
    // shows an SQL NULL as "<null>".
    EXPECT_EQ(text("SELECT MB_SA_BLACKLIST FROM MAILBOXES WHERE MB_ID=" + id), "<null>");
    // SRS for one address is refused even where the server rewrites: its
    // switch rewrites every forward or none. Asking for none stays allowed.
    exec("INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE, SF_FOUND, SF_ENABLED) VALUES (2, 5, 'SRS', "
         "1, 1)");
    json body = newForward("s", {"a@elsewhere.test"});
    body["forward"]["srs"] = true;
    EXPECT_THROW(create(body, panel), basic_Object::InputException);
    body["forward"]["srs"] = false;
    Mailbox srs = create(body, panel);
    EXPECT_EQ(number("SELECT MB_FORWARD_SRS FROM MAILBOXES WHERE MB_ID=" + std::to_string(srs.getId())), 0u);
}

// The end is compared by day. An autoreply that ends at some time today is still stored as on,
// even if that time has passed.
TEST_P(Mailboxes, AnAutoreplyEndingBeforeTodayIsStoredOff)
{
    Date yesterday;
    yesterday.subtractYMD(0, 0, 1);
    Date today;
    // One second after midnight is already over at almost any time the test runs, but it belongs
    // to today. A comparison by the exact moment would store this case as off.
    today.setHour(0);
    today.setMinute(0);
    today.setSecond(1);
    const struct {
        const char* name;
        std::string end;
        const char* stored;
    } cases[] = {{"past", yesterday.format(Date::FMT_RFC3339), "0"}, {"today", today.format(Date::FMT_RFC3339), "1"}};
    for (const auto& c : cases) {
        Mailbox m = create(newMailbox(c.name, {{"autoreply", {{"enabled", true}, {"subject", "Away"}, {"text", "Back soon"},
                                                              {"end", c.end}}}}),
                           panel);
        // The save succeeds in both cases and the flag alone tells them apart, so a past end is
        // not reported to the caller as an error.
        EXPECT_EQ(text("SELECT MB_AUTOREPLY FROM MAILBOXES WHERE MB_ID=" + std::to_string(m.getId())), c.stored)
            << c.name << " " << c.end;
    }
}

// The status works as a set of bits: 1 for an address the server knows, 2 for a failure, 8 for a
// change that waits. A saved change gives 1 + 8 = 9. Removed targets stay in the table with a mark
// in MF_DELETE, 0 being a live row.
TEST_P(Mailboxes, AChangeMarksTheRowAndKeepsRemovedTargetsForTheAgent)
{
    row(1, "info", 0, ", MB_FORWARD", ", 1");
    for (const char* target : {"a@x.test", "b@x.test", "c@x.test"})
        exec(std::string("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (1, '") + target + "')");
    exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (1, 'b@x.test', 1)");

    Mailbox m(*conn, 1, "en");
    EXPECT_EQ(m.getForwardAddresses(), (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
    m.edit(json{{"description", "only this"}});
    m.save(*conn, panel);
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=1"), "9");
    // The old address is noted when the address itself changes; a new description leaves it empty.
    EXPECT_EQ(text("SELECT MB_OLDADDR FROM MAILBOXES WHERE MB_ID=1"), "<null>");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Mailbox edited'"), "1");

    // A failed edit (2) is cleared by the next one.
    exec("UPDATE MAILBOXES SET MB_STATUS=11 WHERE MB_ID=1");
    Mailbox again(*conn, 1, "en");
    again.edit(json{{"forward", {{"addresses", {"c@x.test"}}}}, {"name", "Desk"}});
    again.save(*conn, panel);
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=1"), "9");
    EXPECT_EQ(text("SELECT MB_NAME FROM MAILBOXES WHERE MB_ID=1"), "desk");
    EXPECT_EQ(text("SELECT MB_OLDADDR FROM MAILBOXES WHERE MB_ID=1"), "info@site.test");
    // Two removed in one change carry two marks of their own, above the
    // one already waiting.
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILFORWARDS WHERE MF_MAILBOXID=1 AND MF_DELETE=0"), "1");
    // The highest mark in use was 1, so the two new removals get 2 and 3.
    EXPECT_EQ(text("SELECT MF_DELETE FROM MAILFORWARDS WHERE MF_ADDRESS='a@x.test'"), "2");
    EXPECT_EQ(text("SELECT MF_DELETE FROM MAILFORWARDS WHERE MF_ADDRESS='b@x.test' AND MF_DELETE<>1"), "3");

    // Renamed again before the server confirmed: it still renames from the
    // address it knows.
    Mailbox third(*conn, 1, "en");
    third.edit(json{{"name", "front"}});
    third.save(*conn, panel);
    EXPECT_EQ(text("SELECT MB_OLDADDR FROM MAILBOXES WHERE MB_ID=1"), "info@site.test");
}

// The edit touches nothing but the aliases. The check for names in use must therefore not depend
// on the address's own name being changed.
TEST_P(Mailboxes, AnAliasTakenFromAnotherAddressIsRefusedAlsoAlone)
{
    row(1, "info", 1);
    row(2, "sales", 1);
    Mailbox m(*conn, 1, "en");
    m.edit(json{{"aliases", {"sales"}}});
    EXPECT_EQ(errorsOf([&] { m.save(*conn, panel); }), (json{{"aliases", "Already in use: sales"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILALIASES"), "0");
    // A long list is checked whole, the taken one far down in it.
    std::vector<std::string> many;
    // Starting at 1000 gives all names the same length, a1000 to a1249, and none of them equals a
    // stored address. Entry 230 is then replaced by the name that is taken.
    for (int i = 0; i < 250; ++i)
        many.push_back("a" + std::to_string(1000 + i));
    many[230] = "sales";
    Mailbox longList(*conn, 1, "en");
    longList.edit(json{{"aliases", many}});
    EXPECT_EQ(errorsOf([&] { longList.save(*conn, panel); }), (json{{"aliases", "Already in use: sales"}}));
    // The same list with a free name in that place has to pass, so the refusal before was due to
    // the one name and not to the length of the list.
    many[230] = "free";
    Mailbox fine(*conn, 1, "en");
    fine.edit(json{{"aliases", many}});
    fine.save(*conn, panel);
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILALIASES WHERE MA_MAILBOXID=1"), "250");
}

// An address may use what the contract has free plus what it already holds, and the comparison is
// made when the new quota is larger than the stored one.
TEST_P(Mailboxes, QuotaIsCheckedOnlyWhenItGrows)
{
    // 500 KiB held, 550 assignable to this one.
    row(1, "a", 1, ", MB_QUOTASIZE", ", 512000");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILQUOTA=550 WHERE HC_ID=7");
    Mailbox m(*conn, 1, "en");
    // The contract has 550 KiB and this mailbox holds 500 of them. Its own share counts as
    // available to it, so the result is 50 + 500 = 550 and not 50.
    EXPECT_EQ(m.getQuotaMax(), 550);
    m.edit(json{{"quotaSize", 600}});
    // 600 is more than the stored 500, so the check runs, and it is more than 550, so the save is
    // refused.
    EXPECT_EQ(errorsOf([&] { m.save(*conn, panel); }), (json{{"quotaSize", "Not enough space available"}}));
    // Over its quota already, a smaller quota still passes.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILQUOTA=100 WHERE HC_ID=7");
    Mailbox shrink(*conn, 1, "en");
    shrink.edit(json{{"quotaSize", 400}});
    // The contract now has 100 KiB, less than the 400 asked for. The save passes because 400 is
    // below the 500 held before; refusing it would keep an overfull contract from being brought
    // back into its limit.
    EXPECT_EQ(errorsOf([&] { shrink.save(*conn, panel); }), "<no error>");
    EXPECT_EQ(number("SELECT MB_QUOTASIZE FROM MAILBOXES WHERE MB_ID=1"), 400u * 1024);
}

// A target that is itself an address here is followed on to its own targets, and the save is
// refused when the path leads back to the address being saved.
TEST_P(Mailboxes, AForwardThatComesBackIsRefused)
{
    QvDefaults::_defaults["mail.forwards.limit"] = "25";
    create(newForward("a", {"b@site.test"}), panel);
    create(newForward("c", {"a@site.test"}), panel);
    json ownAlias = newForward("b", {"bee@site.test"});
    // The alias is part of the same body and is not in the table yet, so the loop can be found
    // only by looking at the new aliases as well as the stored ones.
    ownAlias["aliases"] = {"bee"};
    struct Case {
        const char* what;
        json body;
        bool loop;
    } cases[] = {
        {"b back to a", newForward("b", {"a@site.test"}), true},
        {"b back to a in capitals", newForward("b", {"A@Site.Test"}), true},
        {"b to c, which goes to a", newForward("b", {"c@site.test"}), true},
        {"b to itself", newForward("b", {"b@site.test"}), true},
        {"b to an alias of its own", ownAlias, true},
        {"b elsewhere", newForward("b", {"a@elsewhere.test", "d@site.test"}), false},
    };
    for (const Case& c : cases) {
        Mailbox m(c.body, "en");
        const json errors = errorsOf([&] { m.save(*conn, panel); });
        if (c.loop) {
            // Without an error the value is a string, and looking up a key in it would throw, so
            // the test stops at this row first.
            ASSERT_TRUE(errors.is_object()) << c.what << ": " << errors.dump();
            // Looks for the beginning of the message only, which leaves its remaining text free to
            // change.
            EXPECT_NE(errors["forward"]["addresses"].get<std::string>().find("Forwarding loop"), std::string::npos)
                << c.what << ": " << errors.dump();
        } else {
            EXPECT_EQ(errors, "<no error>") << c.what;
        }
    }
    // The catch-all takes every unknown name of its domain, so a catch-all
    // forwarding into its own domain loops.
    Mailbox catchAll(newForward("*", {"nobody@site.test"}), "en");
    EXPECT_NE(errorsOf([&] { catchAll.save(*conn, panel); }).dump().find("Forwarding loop"), std::string::npos);
    // A stored address changed into a loop is refused as a new one is:
    // b to c, c to a, a to b.
    Mailbox b(*conn, "b@site.test", "en");
    b.edit(json{{"forward", {{"addresses", {"c@site.test"}}}}});
    EXPECT_NE(errorsOf([&] { b.save(*conn, panel); }).dump().find("Forwarding loop"), std::string::npos);
    // Once a no longer forwards to b, the same change passes.
    Mailbox a(*conn, "a@site.test", "en");
    a.edit(json{{"forward", {{"addresses", {"away@elsewhere.test"}}}}});
    // a now leads away from the domain, so the path from b to c to a ends there.
    a.save(*conn, panel);
    Mailbox b2(*conn, "b@site.test", "en");
    b2.edit(json{{"forward", {{"addresses", {"c@site.test"}}}}});
    EXPECT_EQ(errorsOf([&] { b2.save(*conn, panel); }), "<no error>");
}

// Rows are written by hand here, so they can hold forms that saving would not produce, such as
// mixed separators in a list or an unusual setting for the automatic configuration.
TEST_P(Mailboxes, LoadingShowsTheStoredRowAsTheViewDescribes)
{
    row(1, "fwd", 0, ", MB_FORWARD, MB_SA_ENABLED, MB_SA_WARN, MB_AUTOCONFIG", ", 1, 0, 550, 9");
    {
        // The value holds line feeds, so it is bound and not pasted into the SQL. The braces end
        // the statement's life before the next queries use the connection.
        auto st = conn->prepare("UPDATE MAILBOXES SET MB_SA_WHITELIST=:1 WHERE MB_ID=1");
        // Mixes a comma with a blank, an empty line and a single line feed. Reading must split at
        // all of them and keep no empty entry, which gives three addresses.
        st->bindString("a@b.test, c@d.test\n\ne@f.test");
        st->execute();
    }
    // Inserted out of order, like the aliases after it, to show that the loaded lists come back
    // sorted.
    for (const char* target : {"c@x.test", "a@x.test", "b@x.test"})
        exec(std::string("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (1, '") + target + "')");
    for (const char* alias : {"zz", "aa"})
        exec(std::string("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (1, '") + alias + "')");
    // A nonzero mark means the alias is being removed, so it must be missing from the view.
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (1, 'old', 3)");
    Mailbox fwd(*conn, 1, "en");
    json view = fwd;
    EXPECT_EQ(view["forward"], (json{{"enabled", true}, {"srs", false}, {"addresses", {"a@x.test", "b@x.test", "c@x.test"}},
                                     {"limit", 25}}));
    EXPECT_EQ(view["aliases"], (json{"aa", "zz"}));
    // The filter is off: its stored values do not show.
    EXPECT_EQ(view["spamfilter"], (json{{"enabled", false}}));
    // The getters still return the stored values, here 550 as 5.5, although the view hides them
    // while the filter is off.
    EXPECT_EQ(fwd.getSpamWarnThreshold(), 5.5);
    EXPECT_EQ(fwd.getSpamAllowList(), (std::vector<std::string>{"a@b.test", "c@d.test", "e@f.test"}));
    // The stored 9 is shown as "disabled" instead of causing an error.
    EXPECT_EQ(view["autoConfig"], "disabled");
    EXPECT_EQ(view["status"], "ok");
    EXPECT_EQ(view["account"], "site");
    // No statistics were stored for this row, so their keys are left out and not shown as 0.
    EXPECT_FALSE(view.contains("count") || view.contains("size") || view.contains("statTs") || view.contains("io"));
    EXPECT_FALSE(view.contains("password"));
    // The forward-only address has no share of its own: 1000 KiB free.
    EXPECT_EQ(view["quotaMax"], 1000);
    // Limits are enforced on its server: no own limit shows the contract's.
    EXPECT_EQ(view["limit"], (json{{"blocked", false}, {"default", 50}}));

    // Forwarding off: no targets, whatever the table holds.
    exec("UPDATE MAILBOXES SET MB_FORWARD=0 WHERE MB_ID=1");
    // The targets are still in the table; the flag on the address decides whether they are loaded.
    EXPECT_TRUE(Mailbox(*conn, 1, "en").getForwardAddresses().empty());
    // No limits on the server: no limit key at all.
    exec("UPDATE MAILBOXES SET MB_LIMIT_HOUR=10 WHERE MB_ID=1");
    exec("UPDATE MAILSERVERS SET MS_OUTBOUND_LIMIT=0");
    // The address has a limit of 10 of its own, but a server that does not enforce limits hides
    // the whole key.
    EXPECT_FALSE(static_cast<json>(Mailbox(*conn, 1, "en")).contains("limit"));

    // Where several bits are set, one of them wins. 10 is 8 + 2 and shows the error, not the
    // waiting change; 14 is 8 + 4 + 2 and shows the deletion, not the error.
    struct Status {
        int value;
        const char* text;
    } statuses[] = {{1, "ok"}, {0, "creating"}, {3, "error"}, {9, "updating"}, {10, "error"}, {12, "deleting"}, {14, "deleting"}};
    for (const Status& s : statuses) {
        exec("UPDATE MAILBOXES SET MB_STATUS=" + std::to_string(s.value) + " WHERE MB_ID=1");
        EXPECT_EQ(static_cast<json>(Mailbox(*conn, 1, "en"))["status"], s.text) << s.value;
    }

    // Quotas in KiB, a remainder counting as one more; a mailbox's own share
    // counts as free.
    row(2, "m1", 1, ", MB_QUOTASIZE, MB_STATTS, MB_STATCOUNT, MB_STATSIZE", ", 1025, '2026-01-02 03:04:05', 7, 0");
    row(3, "m2", 1, ", MB_QUOTASIZE", ", 1024");
    const Mailbox m1(*conn, 2, "en");
    // 1025 bytes are one more than 1 KiB and count as 2, while the 1024 bytes of the next mailbox
    // are exactly 1.
    EXPECT_EQ(m1.getQuotaSize(), 2u);
    EXPECT_EQ(Mailbox(*conn, 3, "en").getQuotaSize(), 1u);
    // Both mailboxes together take 2 + 1 = 3 KiB of the 1000. Adding back this mailbox's own 2
    // gives 999.
    EXPECT_EQ(m1.getQuotaMax(), 1000 - 3 + 2);
    view = m1;
    EXPECT_EQ(view["count"], 7u);
    // A size of 0 is shown because statistics exist for this row; a missing key would mean that
    // none were taken.
    EXPECT_EQ(view["size"], 0u);
    EXPECT_EQ(view["statTs"], "2026-01-02T03:04:05Z");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILQUOTA=-1");
    // Without a contract quota the answer is -1, meaning no limit, and not a number reduced by
    // what is in use.
    EXPECT_EQ(Mailbox(*conn, 2, "en").getQuotaMax(), -1);

    // By address: the local part in any case, the domain in Unicode.
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (30, 'xn--bcher-kva.test', "
         "'bücher.test', 7, 0)");
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE) VALUES (4, 5, 7, "
         "'buch', 'xn--bcher-kva.test', 1)");
    // The domain is stored in its xn-- form, so the loader has to convert the Unicode name, and
    // fold BUCH to lower case, before it looks for the row.
    EXPECT_EQ(Mailbox(*conn, "BUCH@bücher.test", "en").getId(), 4u);
    EXPECT_EQ(Mailbox(*conn, "M1@site.test", "en").getId(), 2u);
    try {
        Mailbox(*conn, "Nobody@site.test", "en");
        ADD_FAILURE() << "found";
    } catch (const basic_Object::NotFoundException& e) {
        // The message repeats the address as the caller wrote it, capital N included, and not the
        // folded form used for the search.
        EXPECT_STREQ(e.what(), "Object not found or not authorised for it (Mailbox/Nobody@site.test)");
    }
    EXPECT_THROW(Mailbox(*conn, "no-at-sign", "en"), std::runtime_error);
    // A deleted contract hides its addresses from every loader.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=7");
    // The mailbox row itself is unchanged. The contract's mark is enough to hide it, with a caller
    // and without one.
    EXPECT_THROW(Mailbox(*conn, 2, "en"), basic_Object::NotFoundException);
    EXPECT_THROW(Mailbox(*conn, panel, 2ul), basic_Object::NotFoundException);
}

// The loaders that take a caller check its rights while loading, so an address out of reach is
// reported as not found, whether it was asked for by id or by name.
TEST_P(Mailboxes, ACustomerReachesOnlyTheAddressesOfItsContracts)
{
    row(1, "mine", 1);
    row(2, "theirs", 1, "", "", 8);
    EXPECT_EQ(Mailbox(*conn, panel, 1ul).getId(), 1u);
    EXPECT_THROW(Mailbox(*conn, panel, 2ul), basic_Object::NotFoundException);
    EXPECT_THROW(Mailbox(*conn, panel, std::string("theirs@other.test")), basic_Object::NotFoundException);
    EXPECT_THROW(Mailbox(*conn, otherCustomer, 1ul), basic_Object::NotFoundException);
    EXPECT_EQ(Mailbox(*conn, otherCustomer, std::string("theirs@other.test")).getId(), 2u);
    // Its own customer may not change the hourly limit; the owner of the
    // contract may.
    EXPECT_FALSE(Mailbox(*conn, otherCustomer, 2ul).isLimitEditable());
    // Ownership and the grant are added together: customer 1 becomes the owner of contract 8 and
    // receives permission 7 on it. Customer 2 keeps its contract but still may not edit the limit.
    exec("UPDATE HOSTINGCONTRACTS SET HC_OWNERID=1 WHERE HC_ID=8");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, 8, 0)");
    EXPECT_TRUE(Mailbox(*conn, panel, 2ul).isLimitEditable());
    EXPECT_TRUE(Mailbox(*conn, panel, std::string("theirs@other.test")).isLimitEditable());
    EXPECT_FALSE(Mailbox(*conn, otherCustomer, 2ul).isLimitEditable());
}

// Saves the largest values the input rules take and reads them back, so a column too narrow for
// them shows up as a different number or an error.
TEST_P(Mailboxes, TheColumnsHoldEveryValueTheRulesAccept)
{
    // Customer 1 becomes the owner and customer 2 the holder of the contract, since the hourly
    // limit may be changed by an owner. The quota is lifted so that the space check does not
    // interfere.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILQUOTA=-1, HC_OWNERID=1, HC_CUSTOMERID=2 WHERE HC_ID=7");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, 7, 0)");
    row(1, "big", 1);
    Mailbox m(*conn, panel, 1ul);
    // If this were false the save would be refused for a reason unrelated to the columns, so the
    // test ends here.
    ASSERT_TRUE(m.isLimitEditable());
    // Both numbers are beyond 4294967295, the most 32 bits can hold. The quota grows further when
    // it is stored in bytes, to 8192000000000.
    const uint64_t quota = 8000000000ull, limit = 6000000000ull;
    m.edit(json{{"purgeTrash", 365}, {"quotaSize", quota}, {"limit", {{"perHour", limit}}}});
    m.save(*conn, panel);
    const Mailbox back(*conn, 1, "en");
    EXPECT_EQ(back.getPurgeTrash(), 365);
    EXPECT_EQ(back.getQuotaSize(), quota);
    EXPECT_EQ(back.getLimitPerHour(), limit);
    EXPECT_EQ(static_cast<json>(back)["limit"]["perHour"], limit);
    // The largest quota the rule takes, in bytes.
    Mailbox largest(*conn, panel, 1ul);
    // This is 2^53 - 1 KiB, or 2^63 - 1024 bytes, which still fits a signed 64-bit column. One KiB
    // more would not.
    largest.edit(json{{"quotaSize", 9007199254740991ull}});
    largest.save(*conn, panel);
    EXPECT_EQ(Mailbox(*conn, 1, "en").getQuotaSize(), 9007199254740991ull);
    // Nulled, the contract's limit applies again.
    Mailbox unset(*conn, panel, 1ul);
    unset.edit(json{{"limit", {{"perHour", nullptr}}}});
    unset.save(*conn, panel);
    // The column must become NULL and not 0, because 0 would be a limit of its own instead of the
    // absence of one.
    EXPECT_EQ(text("SELECT MB_LIMIT_HOUR FROM MAILBOXES WHERE MB_ID=1"), "<null>");
}

// savePassword is the short path for changing a password alone, next to the full save. It too has
// to mark the row, or the server would not learn of the change.
TEST_P(Mailboxes, AnOwnersPasswordChangeIsHashedAndMarked)
{
    row(1, "own", 1, ", MB_PASSWORD", ", '" + Crypt::encrypt("ct:old") + "'");
    // 3 is 1 + 2, an address whose last change failed. Saving the password must clear the failure
    // and set the waiting change, which gives 9.
    exec("UPDATE MAILBOXES SET MB_STATUS=3 WHERE MB_ID=1");
    Mailbox m(*conn, 1, "en");
    // Takes the password twice: the clear text to check it against the input rules, and the hash
    // to store.
    m.savePassword(*conn, "new pw 1", Mailbox::hashPassword("new pw 1"));
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=1"), "9");
    const std::string stored = text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1");
    EXPECT_EQ(Crypt::decrypt(stored).substr(0, 17), "{SHA512-CRYPT}$6$");
    EXPECT_TRUE(Mailbox::checkPassword("new pw 1", stored, true));
    // The object in memory is updated along with the row, so a caller need not load it again.
    EXPECT_EQ(m.getPassword(), Crypt::decrypt(stored));
    // The hash of this text is as well formed as any other, so the refusal can only come from
    // checking the clear text.
    EXPECT_THROW(m.savePassword(*conn, "bad\npw", Mailbox::hashPassword("bad\npw")), basic_Object::InputException);
}

TEST_P(Mailboxes, SmallQueriesCountAndNumberTheContractsAddresses)
{
    // A contract without addresses starts at 1.
    EXPECT_EQ(Mailbox::getNextMbFolder(*conn, 7), 1);
    struct Case {
        std::vector<const char*> folders;
        int32_t next;
    } cases[] = {{{"1", "2", "3"}, 4}, {{"9", "10"}, 11}, {{"1", "5"}, 6}};
    for (const Case& c : cases) {
        // Each case needs a contract without earlier folders, since one left over would raise the
        // result.
        exec("DELETE FROM MAILBOXES");
        int id = 0;
        for (const char* folder : c.folders) {
            ++id;
            row(id, "f" + std::to_string(id), 1, ", MB_FOLDER", std::string(", '") + folder + "'");
        }
        // The folder is stored as text but has to be compared as a number: as text "9" is greater
        // than "10", and the answer would be 10, a folder already in use. Gaps are not filled, so
        // 1 and 5 give 6.
        EXPECT_EQ(Mailbox::getNextMbFolder(*conn, 7), c.next) << c.folders.size();
    }
    exec("DELETE FROM MAILBOXES");
    int id = 0;
    for (int status : {0, 2, 4, 3, 6, 8, 12, 1}) {
        ++id;
        row(id, "s" + std::to_string(status), 1);
        // row() writes status 1, so the status under test is set afterwards.
        exec("UPDATE MAILBOXES SET MB_STATUS=" + std::to_string(status) + " WHERE MB_ID=" + std::to_string(id));
    }
    // Statuses 0, 2 and 4 are left out, the other five are returned. The names come in the order
    // of the ids, which is the order of the loop above and not that of the alphabet.
    EXPECT_EQ(Mailbox::getActiveNamesByAccountId(*conn, 7),
              (std::vector<std::string>{"s3@site.test", "s6@site.test", "s8@site.test", "s12@site.test",
                                        "s1@site.test"}));
    // Counting pays no attention to the status: all eight rows are included, also the three left
    // out of the list of names.
    EXPECT_EQ(Mailbox::countByAccount(*conn, 7), 8u);
}

// Runs the whole suite once for each database, so a query in these tests has to work on both.
QV_ON_BOTH_BACKENDS(Mailboxes);

} // namespace

} // namespace mailbox_test
