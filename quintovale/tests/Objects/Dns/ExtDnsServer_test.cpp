// External secondary name servers on SQLite and MariaDB: what a new entry
// stores (canonical addresses, the encrypted TSIG secret, a generated
// SHA-256 key when none is given), the input and save errors with the
// hostile names that would reach the name servers' configuration, edits,
// the usage counts, and removal with the template slots it frees or
// refuses to empty.

#include "CustomerFixture.h"

#include "server/Objects/Dns/ExtDnsServer.h"

#include "common/Crypt.h"

#include "libtessel/Util/Base64.h"

#include <nlohmann/json.hpp>

namespace extdnsserver_test {

namespace {

using json = nlohmann::json;
using Objects::ExtDnsServer;

// 32 bytes, 44 Base64 characters.
const std::string kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// 24 characters without padding: 18 bytes.
const std::string kKey18 = "MDEyMzQ1Njc4OWFiY2RlZjAx";

// Fixture for tests that save through the objects and then read the raw columns back by SQL, so
// that what is stored and what the object reports are checked apart from each other.
class ExtServers : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        // Runs first, because the UPDATE below changes the row of customer 1 and needs it to be
        // there.
        PanelDb::SetUp();
        // Nested-set tree: widening customer 1 to a right bound of 4 makes room for customer 2 at
        // 2 to 3, one level below it. Customer 2 is thus a sub-customer and not a stranger, which
        // matters for the lookups that must find nothing for it.
        exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'C200', 1, 2, 3, 2)");
        // The zones made by tmpl() are inserted under this contract id, so the 7 here and the 7
        // there have to stay the same.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
    }

    // Goes through the constructor and save() as one step. Exceptions of either pass through to
    // the caller, which is how the table of refused inputs gets its errors.
    uint64_t create(const json& body, UserInfo& who)
    {
        ExtDnsServer s(body, who.getLanguage());
        s.save(*conn, who);
        return s.getId();
    }

    // A template of customer 1 with the given slots ({type, server id};
    // server 0 leaves the slot empty) and a number of zones.
    void tmpl(int id, std::vector<std::pair<int, uint64_t>> slots, int zones, bool hiddenPrimary = false)
    {
        // The two lists grow in step: a column added to one needs its value at the same place in
        // the other. A skipped slot adds to neither, so its columns keep the defaults of the
        // table.
        std::string cols = "DT_ID, DT_CUSTOMERID, DT_NAME, DT_PRIHIDDEN";
        std::string vals = std::to_string(id) + ", 1, 't" + std::to_string(id) + "', " + (hiddenPrimary ? "1" : "0");
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].second == 0)
                continue;
            // Slots count from 1 in the column names. The name and TTL record the slot a server
            // started in: server 91 as the third entry becomes 'ns91-3' with TTL 3000, so after a
            // shift the text still tells where the entry came from.
            const std::string n = std::to_string(i + 1);
            cols += ", DT_SEC" + n + "TYPE, DT_SEC" + n + "SRV, DT_SEC" + n + "NAME, DT_SEC" + n + "TTL";
            vals += ", " + std::to_string(slots[i].first) + ", " + std::to_string(slots[i].second) + ", 'ns" +
                    std::to_string(slots[i].second) + "-" + n + "', " + std::to_string(1000 * (i + 1));
        }
        exec("INSERT INTO DNSTEMPLATES (" + cols + ") VALUES (" + vals + ")");
        for (int z = 0; z < zones; ++z) {
            // Zone ids are the template id times 100 plus a counter: template 1 with 3 zones gives
            // 100, 101 and 102. They stay distinct while a template has at most 100 zones.
            const std::string zid = std::to_string(id * 100 + z);
            exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (" + zid + ", 'z" +
                 zid + ".test', 'z" + zid + ".test', 7, " + std::to_string(id) + ")");
        }
    }

    // "type/server/name/ttl" of the four slots, "-" for NULL.
    std::string slots(int templateId)
    {
        auto st = conn->prepare(("SELECT * FROM DNSTEMPLATES WHERE DT_ID=" + std::to_string(templateId)).c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        // Keeps a missing template apart from one with empty slots, which reads as "0/-/-/0" and
        // the like.
        if (!row)
            return "<none>";
        std::string out;
        for (int n = 1; n <= 4; ++n) {
            const std::string p = "DT_SEC" + std::to_string(n);
            auto col = [&](const std::string& c) {
                // NULL arrives as a null pointer, which must not reach the std::string
                // constructor; "-" takes its place. Numeric columns are read as text too, so one
                // comparison covers a whole slot.
                const char* v = row->string((p + c).c_str());
                return std::string(v ? v : "-");
            };
            out += col("TYPE") + "/" + col("SRV") + "/" + col("NAME") + "/" + col("TTL") + (n < 4 ? " " : "");
        }
        return out;
    }

    // Acts for customer 2 of SetUp(), whose CID is C200.
    TestCaller c200{2, 0, "en"};
};

TEST_P(ExtServers, ANewServerKeepsCanonicalAddressesAndAnEncryptedSecretItNeverShows)
{
    // The first address is written with upper case, leading zeros and a spelled-out zero group on
    // purpose. It must come back as 2001:db8::a1, and the second one follows it after a line feed,
    // in the order given.
    const uint64_t id = create({{"name", "ns1.example.net"},
                                {"ips", {"2001:0DB8:0000::00A1", "192.0.2.1"}},
                                {"tsig", {{"enabled", true}, {"algorithm", "hmac-sha256"}, {"keyName", "xfer.example"},
                                          {"key", kKey32}}}},
                               admin);
    ASSERT_NE(id, 0u);
    const std::string where = " FROM EXTNAMESERVERS WHERE ENS_ID=" + std::to_string(id);
    EXPECT_EQ(text("SELECT ENS_AUTH_IPS" + where), "2001:db8::a1\n192.0.2.1");
    // 2 is the TSIG bit of the flags; the edit test below shows it cleared, when 10 becomes 8.
    EXPECT_EQ(text("SELECT ENS_AUTH" + where), "2");
    // Algorithms are stored as numbers. The tests here pin 0 for hmac-md5, 3 for hmac-sha256 and 5
    // for hmac-sha512; existing rows depend on these values.
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_ALGO" + where), "3");
    EXPECT_EQ(text("SELECT ENS_CUSTOMERID" + where), "1");
    const std::string stored = text("SELECT ENS_AUTH_TSIG_KEY" + where);
    // Looks for the key anywhere in the column, so a plain key with something put before or after
    // it fails as well. The decryption below then proves that the stored text still yields the
    // key.
    EXPECT_EQ(stored.find(kKey32), std::string::npos);
    EXPECT_EQ(Crypt::decrypt(stored), kKey32);
    // The log tells the operations apart by event id: 14 for a new entry, 15 for an edit and 17
    // for a removal, with the server's name as data.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=3 AND LOG_EVENTID=14 AND LOG_DATA='ns1.example.net'"), 1u);

    // Loaded by name, the object has the secret for the name servers; its
    // JSON has the settings and the usage, never the key.
    ExtDnsServer byName(*conn, admin, "ns1.example.net");
    EXPECT_EQ(byName.getTsigKey(), kKey32);
    EXPECT_EQ(static_cast<json>(byName),
              (json{{"name", "ns1.example.net"},
                    {"ips", {"2001:db8::a1", "192.0.2.1"}},
                    {"tsig", {{"algorithm", "hmac-sha256"}, {"enabled", true}, {"keyName", "xfer.example"}}},
                    {"usage", {{"templates", 0}, {"zones", 0}}}}));
    // Another customer does not find it by name; by id anyone does.
    EXPECT_THROW(ExtDnsServer(*conn, c200, "ns1.example.net"), basic_Object::NotFoundException);
    EXPECT_EQ(ExtDnsServer(*conn, id, "en").getName(), "ns1.example.net");
    EXPECT_THROW(ExtDnsServer(*conn, id + 100, "en"), basic_Object::NotFoundException);
    auto list = ExtDnsServer::getList(*conn, admin);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(static_cast<json>(list.front())["usage"], (json{{"templates", 0}, {"zones", 0}}));
    EXPECT_TRUE(ExtDnsServer::getList(*conn, c200).empty());
}

TEST_P(ExtServers, TsigWithoutAKeyGetsARandomKeyOfTheAlgorithmShownOnceToItsOwner)
{
    // The expected sizes are the digest lengths of the algorithms: 32 bytes for SHA-256, 16 for
    // MD5 and 64 for SHA-512.
    struct Case {
        const char* what;
        json tsig;
        const char* algo;
        size_t bytes;
    } cases[] = {
        {"no algorithm: SHA-256", {{"enabled", true}}, "3", 32},
        {"MD5 only when asked for", {{"enabled", true}, {"algorithm", "hmac-md5"}}, "0", 16},
        {"SHA-512", {{"enabled", true}, {"algorithm", "hmac-sha512"}}, "5", 64},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "gen" + std::to_string(++n) + ".example.net";
        // The object is kept instead of using create(), since only the one that generated the key
        // shows it; an object loaded afterwards leaves it out.
        ExtDnsServer s(json{{"name", name}, {"ips", {"192.0.2.9"}}, {"tsig", c.tsig}}, "en");
        ASSERT_NO_THROW(s.save(*conn, admin)) << c.what;
        const json shown = static_cast<json>(s);
        // Has to be an ASSERT: shown is const, and operator[] on a const json with a missing key
        // is undefined behaviour, so the lines below may run only when the key is there.
        ASSERT_TRUE(shown["tsig"].contains("key")) << c.what << shown.dump();
        std::vector<unsigned char> raw;
        // Decoded first because the size is meant in bytes: a 32-byte key is 44 characters of
        // Base64.
        ASSERT_TRUE(Base64::decode(shown["tsig"]["key"].get<std::string>(), raw)) << c.what;
        EXPECT_EQ(raw.size(), c.bytes) << c.what;
        const std::string where = " FROM EXTNAMESERVERS WHERE ENS_NAME='" + name + "'";
        EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_ALGO" + where), c.algo) << c.what;
        EXPECT_EQ(Crypt::decrypt(text("SELECT ENS_AUTH_TSIG_KEY" + where)), shown["tsig"]["key"]) << c.what;
        // Read again, the key stays hidden.
        EXPECT_FALSE(static_cast<json>(ExtDnsServer(*conn, admin, name))["tsig"].contains("key")) << c.what;
    }
    // A new entry without TSIG is not stored as MD5 either.
    create({{"name", "plain.example.net"}, {"ips", {"192.0.2.10"}}}, admin);
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_ALGO FROM EXTNAMESERVERS WHERE ENS_NAME='plain.example.net'"), "3");
    // Without TSIG no key is generated, and the column stays NULL instead of holding an encrypted
    // empty text.
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_KEY FROM EXTNAMESERVERS WHERE ENS_NAME='plain.example.net'"), "<null>");
}

TEST_P(ExtServers, AStoredMd5KeyKeepsWorkingThroughAnEdit)
{
    // Written by SQL to get a row with a flag bit beside the TSIG one: 10 is 8 plus 2. The edits
    // below must carry that 8 along although the JSON never mentions it.
    exec("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, ENS_AUTH, ENS_AUTH_IPS, ENS_AUTH_TSIG_NAME, "
         "ENS_AUTH_TSIG_ALGO, ENS_AUTH_TSIG_KEY) VALUES (40, 1, 'old.example.net', 10, '192.0.2.1', 'oldkey', 0, '" +
         Crypt::encrypt(kKey18) + "')");
    ExtDnsServer s(*conn, 40, "en");
    EXPECT_EQ(s.getTsigAlgorithm(), "hmac-md5");
    EXPECT_EQ(s.getTsigKey(), kKey18);
    // Only the addresses are given, so the algorithm, key name and key have to come from the
    // loaded row. Falling back to the SHA-256 default here would break a transfer that works,
    // since the other side still uses MD5.
    s.edit({{"ips", {"192.0.2.2"}}});
    ASSERT_NO_THROW(s.save(*conn, admin));
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_ALGO FROM EXTNAMESERVERS WHERE ENS_ID=40"), "0");
    EXPECT_EQ(Crypt::decrypt(text("SELECT ENS_AUTH_TSIG_KEY FROM EXTNAMESERVERS WHERE ENS_ID=40")), kKey18);
    EXPECT_EQ(text("SELECT ENS_AUTH_IPS FROM EXTNAMESERVERS WHERE ENS_ID=40"), "192.0.2.2");

    // Switching TSIG off keeps the other flag bits, the key name and the
    // key; the JSON then says only that it is off.
    s.edit({{"tsig", {{"enabled", false}}}});
    ASSERT_NO_THROW(s.save(*conn, admin));
    // 10 without the TSIG bit 2 leaves 8.
    EXPECT_EQ(text("SELECT ENS_AUTH FROM EXTNAMESERVERS WHERE ENS_ID=40"), "8");
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_NAME FROM EXTNAMESERVERS WHERE ENS_ID=40"), "oldkey");
    EXPECT_EQ(Crypt::decrypt(text("SELECT ENS_AUTH_TSIG_KEY FROM EXTNAMESERVERS WHERE ENS_ID=40")), kKey18);
    EXPECT_EQ(static_cast<json>(ExtDnsServer(*conn, 40, "en"))["tsig"], (json{{"enabled", false}}));
    // Two saves have succeeded so far, hence 2. The count stands before the refused save below,
    // which is the third.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=3 AND LOG_EVENTID=15 AND LOG_DATA='old.example.net'"), 2u);

    // Emptying the address list is refused.
    s.edit({{"ips", json::array()}});
    // The error is a plain string here, not an object keyed by field as for the input errors. TSIG
    // is off at this point; md5.example.net in the next test is saved without addresses while its
    // TSIG is on.
    EXPECT_EQ(errorsOf([&] { s.save(*conn, admin); }), json("Please specify at least one IP address"));
}

TEST_P(ExtServers, BadInputAndNamesThatWouldReachTheNameServersAreRefused)
{
    // Belongs to customer 2, while the cases run as admin: both the server name and the key name
    // are unique across customers, even where a lookup by name would not find the other's entry.
    // The key name counts as taken although the entry does not ask for TSIG to be enabled.
    create({{"name", "taken.example.net"}, {"ips", {"192.0.2.1"}}, {"tsig", {{"keyName", "takenkey"}}}}, c200);
    // The errors are compared whole, so a case also fails when an additional error turns up. The
    // size cases rest on kKey18 having 18 bytes: below the 20 of a SHA-1 digest and the 32 of
    // SHA-256, but above the 16 of MD5. The algorithm case holds a valid name between two letters,
    // so a match on part of the text is not enough.
    struct Case {
        const char* what;
        json body;
        json errors;
    } cases[] = {
        {"name of another customer", {{"name", "taken.example.net"}}, {{"name", "Name already in use"}}},
        {"key name of another customer", {{"name", "a.example.net"}, {"tsig", {{"keyName", "takenkey"}}}},
         {{"tsig", {{"keyName", "Name already in use"}}}}},
        {"short key for SHA-256",
         {{"name", "a.example.net"}, {"tsig", {{"enabled", true}, {"algorithm", "hmac-sha256"}, {"key", kKey18}}}},
         {{"tsig", {{"key", "Invalid key size"}}}}},
        {"the same key for SHA-1",
         {{"name", "a.example.net"}, {"tsig", {{"enabled", true}, {"algorithm", "hmac-sha1"}, {"key", kKey18}}}},
         {{"tsig", {{"key", "Invalid key size"}}}}},
        {"key outside the Base64 alphabet", {{"name", "a.example.net"}, {"tsig", {{"key", "MDEyMzQ1Njc4OWFiY2RlZjAx*"}}}},
         {{"tsig", {{"key", "Invalid input"}}}}},
        {"algorithm with more around it", {{"name", "a.example.net"}, {"tsig", {{"algorithm", "xhmac-sha1y"}}}},
         {{"tsig", {{"algorithm", "Invalid algorithm"}}}}},
        {"reserved key name beside a used name: the key checks do not run",
         {{"name", "taken.example.net"},
          {"tsig", {{"enabled", true}, {"keyName", "rndc-key"}, {"key", kKey18}, {"algorithm", "hmac-sha512"}}}},
         {{"name", "Name already in use"}, {"tsig", {{"keyName", "Invalid input"}}}}},
        {"key name with a quote and brace", {{"name", "a.example.net"}, {"tsig", {{"keyName", "k\"; };"}}}},
         {{"tsig", {{"keyName", "Invalid input"}}}}},
        {"key name with a blank", {{"name", "a.example.net"}, {"tsig", {{"keyName", "my key"}}}},
         {{"tsig", {{"keyName", "Invalid input"}}}}},
        {"key name with a line feed", {{"name", "a.example.net"}, {"tsig", {{"keyName", "k\n"}}}},
         {{"tsig", {{"keyName", "Invalid input"}}}}},
        {"host name with a final line feed", {{"name", "a.example.net\n"}}, {{"name", "Invalid input"}}},
        {"host name with a trailing dot", {{"name", "a.example.net."}}, {{"name", "Invalid input"}}},
        {"address with a line feed", {{"name", "a.example.net"}, {"ips", {"192.0.2.1\n"}}},
         {{"ips", "Invalid input (192.0.2.1\n)"}}},
        {"no address", {{"name", "a.example.net"}, {"ips", {"ns.example.net"}}},
         {{"ips", "Invalid input (ns.example.net)"}}},
        {"unknown key", {{"name", "a.example.net"}, {"secret", 1}}, {{"secret", "Unexpected input"}}},
        {"no name", {{"ips", {"192.0.2.1"}}}, {{"name", "Missing input"}}},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, as the table already holds the entry of customer 2; the same
        // number afterwards shows that a refused save left no row.
        const uint64_t before = number("SELECT COUNT(*) FROM EXTNAMESERVERS");
        EXPECT_EQ(errorsOf([&] { create(c.body, admin); }), c.errors) << c.what;
        EXPECT_EQ(number("SELECT COUNT(*) FROM EXTNAMESERVERS"), before) << c.what;
    }
    // The key that is too short for SHA-1 is long enough for MD5.
    EXPECT_NE(create({{"name", "md5.example.net"},
                      {"tsig", {{"enabled", true}, {"algorithm", "hmac-md5"}, {"key", kKey18}}}},
                     admin),
              0u);
    // Saving without changing the name does not find itself a duplicate.
    ExtDnsServer again(*conn, admin, "md5.example.net");
    // Sends the entry's own name again together with a new key name, so the search for duplicates
    // does run and has to leave out the row being saved.
    again.edit({{"name", "md5.example.net"}, {"tsig", {{"keyName", "md5key"}}}});
    EXPECT_NO_THROW(again.save(*conn, admin));
    // Created without addresses, the row has none.
    EXPECT_EQ(text("SELECT ENS_AUTH_IPS FROM EXTNAMESERVERS WHERE ENS_NAME='md5.example.net'"), "<null>");
}

TEST_P(ExtServers, UsageCountsTemplatesOnceAndTheirZones)
{
    const uint64_t a = create({{"name", "a.example.net"}, {"ips", {"192.0.2.1"}}}, admin);
    const uint64_t b = create({{"name", "b.example.net"}, {"ips", {"192.0.2.2"}}}, admin);
    // Template 1 names a twice, template 2 once; a slot of type 0 with a's
    // id is a name server of the panel, not a.
    tmpl(1, {{1, a}, {1, a}}, 3);
    // The two empty pairs put a into slot 3, so a count that looks only at the first slots misses
    // this template.
    tmpl(2, {{0, 0}, {0, 0}, {1, a}}, 1);
    // If the slot type were ignored, a would come out with 3 templates and 6 zones.
    tmpl(3, {{0, a}, {1, b}}, 2);
    // Templates 1 and 2 make 2, their zones 3 + 1 = 4. Counting by slot would give 3 templates and
    // 3 + 3 + 1 = 7 zones.
    EXPECT_EQ(static_cast<json>(ExtDnsServer(*conn, a, "en"))["usage"], (json{{"templates", 2}, {"zones", 4}}));
    EXPECT_EQ(static_cast<json>(ExtDnsServer(*conn, admin, "b.example.net"))["usage"],
              (json{{"templates", 1}, {"zones", 2}}));
}

TEST_P(ExtServers, RemovalShiftsTheLaterSlotsUpInEveryTemplate)
{
    // Created before the templates, because their slots need its id. The ids 90 to 94 have no
    // entry in EXTNAMESERVERS; they are only there to be moved.
    const uint64_t x = create({{"name", "x.example.net"}, {"ips", {"192.0.2.1"}}}, admin);
    // Slot 2 holds x, slots 3 and 4 other servers (one of the panel's own).
    tmpl(1, {{1, 90}, {1, x}, {1, 91}, {0, 92}}, 1);
    // x in slot 1 and slot 3 of one template without zones.
    tmpl(2, {{1, x}, {0, 93}, {1, x}, {1, 94}}, 0);
    // A template of another customer naming x is freed as well.
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_SEC4TYPE, DT_SEC4SRV, DT_SEC4NAME, DT_SEC4TTL) "
         "VALUES (3, 2, 'other', 1, " + std::to_string(x) + ", 'x', 500)");
    ExtDnsServer s(*conn, x, "en");
    ASSERT_NO_THROW(s.remove(*conn, admin));
    // Type, server, name and TTL move together: 91 goes from slot 3 to 2 and keeps TTL 3000, and
    // 92 goes from 4 to 3 with its type 0. The slot freed at the end gets type 0, NULL for server
    // and name, and TTL 86400.
    EXPECT_EQ(slots(1), "1/90/ns90-1/1000 1/91/ns91-3/3000 0/92/ns92-4/4000 0/-/-/86400");
    // With x in slots 1 and 3, both gaps close in one removal: 93 and 94 keep their order in slots
    // 1 and 2, and two slots are freed at the end.
    EXPECT_EQ(slots(2), "0/93/ns93-2/2000 1/94/ns94-4/4000 0/-/-/86400 0/-/-/86400");
    // x was in the last slot, so nothing moves. Slots 1 to 3 were never filled and keep their TTL
    // of 0; only the freed one gets 86400.
    EXPECT_EQ(slots(3), "0/-/-/0 0/-/-/0 0/-/-/0 0/-/-/86400");
    EXPECT_EQ(number("SELECT COUNT(*) FROM EXTNAMESERVERS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=3 AND LOG_EVENTID=17 AND LOG_DATA='x.example.net'"), 1u);
}

TEST_P(ExtServers, ATemplateWithZonesKeepsEnoughSecondaries)
{
    // What counts is the number left after the removal, and only if the template has zones. With a
    // visible primary one remaining secondary is enough; with a hidden one it takes two. So one of
    // two may go in the third case but not in the fourth, where a single server would be left to
    // answer.
    struct Case {
        const char* what;
        std::vector<std::pair<int, uint64_t>> others; // besides the server, in later slots
        int zones;
        bool hidden;
        bool allowed;
    } cases[] = {
        {"the only secondary of a template with a zone", {}, 1, false, false},
        {"the only secondary of a template without zones", {}, 0, false, true},
        {"one of two, visible primary", {{0, 90}}, 2, false, true},
        {"one of two, hidden primary", {{0, 90}}, 2, true, false},
        {"one of three, hidden primary", {{0, 90}, {1, 91}}, 1, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Serves as template id and in the server name, so that the cases do not collide: they
        // share one database, and the rows of refused cases stay in it. For the same reason the
        // counts below ask for one id and not for the whole table.
        ++n;
        const std::string name = "r" + std::to_string(n) + ".example.net";
        const uint64_t id = create({{"name", name}, {"ips", {"192.0.2.1"}}}, admin);
        // The server goes into slot 1, ahead of the others, so that a removal that shifted slots
        // before refusing would show in the comparison below.
        std::vector<std::pair<int, uint64_t>> slotList{{1, id}};
        slotList.insert(slotList.end(), c.others.begin(), c.others.end());
        tmpl(n, slotList, c.zones, c.hidden);
        const std::string before = slots(n);
        ExtDnsServer s(*conn, admin, name);
        if (c.allowed) {
            EXPECT_NO_THROW(s.remove(*conn, admin)) << c.what;
            EXPECT_EQ(number("SELECT COUNT(*) FROM EXTNAMESERVERS WHERE ENS_ID=" + std::to_string(id)), 0u) << c.what;
            continue;
        }
        // The refusal must come before anything is changed or be undone completely: slots and
        // entry are both checked to be as they were.
        EXPECT_THROW(s.remove(*conn, admin), basic_Object::NotAvailableException) << c.what;
        EXPECT_EQ(slots(n), before) << c.what;
        EXPECT_EQ(number("SELECT COUNT(*) FROM EXTNAMESERVERS WHERE ENS_ID=" + std::to_string(id)), 1u) << c.what;
    }
}

} // namespace

// TEST_P bodies run only for the parameters their suite is instantiated with, so the tests above
// depend on this line. SQL written in them has to be understood by both databases.
QV_ON_BOTH_BACKENDS(ExtServers);

} // namespace extdnsserver_test
