// Caller identity: rights in memory, CRUD masks, and the id texts that leave
// the panel (current Skip32 form, legacy Blowfish form made by openssl).

#include "server/Objects/Core/UserInfo.h"

#include "TestSupport.h"

#include "libtessel/Util/Base64.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using nlohmann::json;

namespace {

// The sessions fill a UserInfo; the tests fill it the same way.
struct Identity : UserInfo {
    // The salt is all that sets two identities apart for the id texts; rights and mask play no
    // part in them.
    explicit Identity(const std::string& salt) { _cryptosalt = salt; }
    void rights(std::list<PermissionPair> p) { _permissions = std::move(p); }
    void crud(uint8_t c) { _crud = c; }
};

// A legacy id text as the older form wrote it: one leading byte, then the id
// (little-endian) and the marker encrypted as one Blowfish block, URL-safe
// Base64. Encrypted by the openssl command.
std::string legacyText(uint32_t id, const std::string& salt16, const std::string& marker)
{
    // The block is built from the lowest byte up: 4242 is 0x1092 and gives 92 10 00 00. With the
    // four characters of the marker that makes the 8 bytes of one Blowfish block.
    std::string plain;
    for (int i = 0; i < 4; i++)
        plain += static_cast<char>((id >> (8 * i)) & 0xff);
    plain += marker;
    std::string keyHex;
    // The openssl option -K wants the key in hex, so 16 characters become 32 digits. The loop
    // variable is unsigned because a negative char would be widened and printed with more than two
    // digits, which b has no room for.
    for (unsigned char c : salt16) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        keyHex += b;
    }
    // Without -nopad openssl would add a second block of padding to the 8 bytes. Blowfish sits in
    // the legacy provider of OpenSSL 3, and naming one provider stops the default one from being
    // loaded on its own, so both are named.
    auto r = testsupport::run({"openssl", "enc", "-bf-ecb", "-K", keyHex, "-nopad", "-provider", "legacy",
                               "-provider", "default", "-a"},
                              plain);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<unsigned char> block;
    EXPECT_TRUE(Base64::decode(r.out, block, false)) << r.out;
    EXPECT_EQ(block.size(), 8u);
    // The extra byte makes 9 bytes, which Base64 turns into 12 characters with no padding.
    block.insert(block.begin(), 0x01);
    return Base64::encode(block, true, 0);
}

} // namespace

TEST(UserInfo, PermissionsAndCrud)
{
    Identity u("saltsalt");
    u.rights({{1, 1}, {1, 2}, {2, 14}});
    EXPECT_TRUE(u.hasPermission(Rights::PANEL_API));
    EXPECT_TRUE(u.hasPermission(Rights::HOSTING_MAILBOX_LOGIN));
    EXPECT_FALSE(u.hasPermission(Rights::HOSTING_CUSTOMER_CONTRACTS));
    // The same two numbers the other way round are another right: (2, 14) is held, (14, 2) is not.
    EXPECT_FALSE(u.hasPermission(Permissions::Pair::fromRow(14, 2)));
    EXPECT_FALSE(u.hasPermission(Rights::MAIN_USER));

    // hasCRUD wants every asked bit, not just one. Mask 8 asked for 1 | 8 keeps 8 of 9 and fails;
    // asking for nothing succeeds even with mask 0.
    struct Case {
        uint8_t mask, ask;
        bool ok;
    } cases[] = {
        {15, 1 | 8, true}, {6, 1 | 8, false}, {6, 2 | 4, true}, {6, 2, true}, {0, 0, true}, {0, 1, false},
        {8, 1 | 8, false},
    };
    for (const auto& c : cases) {
        u.crud(c.mask);
        EXPECT_EQ(u.hasCRUD(c.ask), c.ok) << int(c.mask) << " " << int(c.ask);
    }
}

TEST(UserInfo, IdTextsAreBijectiveAndPerSalt)
{
    Identity a("abcdefgh"), b("zyxwvuts");
    const std::string t1 = a.encryptId(1);
    // Six Base64 characters carry 36 bits, enough for the 32 bits of an id.
    EXPECT_EQ(t1.size(), 6u);
    EXPECT_EQ(t1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(a.encryptId(1), t1);
    EXPECT_EQ(a.decryptId(t1), 1u);
    EXPECT_NE(b.encryptId(1), t1);
    // Another salt gives a different number and no error. This short form does not tell the caller
    // that a text belongs to someone else, so the number still has to be checked against what the
    // caller may see.
    EXPECT_NE(b.decryptId(t1), 1u);

    std::set<std::string> seen;
    for (uint32_t id : {1u, 2u, 3u, 1000u, 65536u, 0xffffffffu}) {
        std::string t = a.encryptId(id);
        EXPECT_TRUE(seen.insert(t).second) << id;
        EXPECT_EQ(a.decryptId(t), id);
    }
}

TEST(UserInfo, TextsThatAreNoIdGiveZero)
{
    Identity a("abcdefgh");
    const std::string t = a.encryptId(77);
    // The texts fail by length or by alphabet. The run of twelve 'A's has the legacy length and a
    // valid alphabet but does not decrypt to the marker. 0 stands for "no id" in each case.
    const std::string cases[] = {"", "abcde", "ab$def", "abc def!", t + "A", "AAAAAAAAAAA", "AAAAAAAAAAAAA",
                                 "AAAAAAAAAAAA", "!!!!!!!!!!!!"};
    for (const auto& c : cases)
        EXPECT_EQ(a.decryptId(c), 0u) << "'" << c << "'";
}

TEST(UserInfo, LegacyIdTexts)
{
    const std::string salt = "0123456789abcdef";
    Identity a(salt);
    const std::string genuine = legacyText(4242, salt, "qvId");
    ASSERT_EQ(genuine.size(), 12u);
    EXPECT_EQ(a.decryptId(genuine), 4242u);
    EXPECT_EQ(a.decryptId(legacyText(0x01020304, salt, "qvId")), 0x01020304u);
    // Another marker, or another salt: no id.
    EXPECT_EQ(a.decryptId(legacyText(4242, salt, "XXXX")), 0u);
    EXPECT_EQ(Identity("fedcba9876543210").decryptId(genuine), 0u);
    // The leading byte is not checked.
    std::string other = genuine;
    // The first Base64 character holds the upper six bits of the leading byte and touches no
    // other. The byte 0x01 starts with 'A'; making it 'B' turns the byte into 0x05 and leaves the
    // encrypted block as it was.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(a.decryptId(other), 4242u);
}

TEST(UserInfo, JsonIdsInPlace)
{
    Identity a("abcdefgh");
    json doc = {{"data", {{"id", 17}}}};
    // The path is walked key by key and the value replaced where it stands. The result tells
    // whether anything was replaced.
    EXPECT_TRUE(a.encryptId(doc, {"data", "id"}));
    ASSERT_TRUE(doc["data"]["id"].is_string());
    EXPECT_EQ(doc["data"]["id"], a.encryptId(17));
    EXPECT_TRUE(a.decryptId(doc, {"data", "id"}));
    EXPECT_EQ(doc["data"]["id"], 17u);

    // The path ends in a string, runs into an array, finds no such key, or ends in null or a
    // boolean. None of these is a number to turn into an id text, so the call returns false and
    // leaves the document as it is.
    struct Case {
        json doc;
        std::vector<std::string> path;
    } unchanged[] = {
        {{{"data", {{"id", "17"}}}}, {"data", "id"}},
        {{{"data", json::array({17})}}, {"data", "id"}},
        {{{"data", {{"other", 17}}}}, {"data", "id"}},
        {{{"data", {{"id", nullptr}}}}, {"data", "id"}},
        {{{"data", {{"id", true}}}}, {"data", "id"}},
    };
    for (auto& c : unchanged) {
        json before = c.doc;
        EXPECT_FALSE(a.encryptId(c.doc, c.path)) << before;
        EXPECT_EQ(c.doc, before);
    }

    // Numbers are brought to 32 unsigned bits first: -1 becomes 0xffffffff and 17.9 loses its
    // fraction. An empty path means the document itself.
    json negative = {{"id", -1}}, floating = {{"id", 17.9}}, top = 5;
    EXPECT_TRUE(a.encryptId(negative, {"id"}));
    EXPECT_EQ(negative["id"], a.encryptId(0xffffffffu));
    EXPECT_TRUE(a.encryptId(floating, {"id"}));
    EXPECT_EQ(floating["id"], a.encryptId(17));
    EXPECT_TRUE(a.encryptId(top, {}));
    EXPECT_EQ(top, a.encryptId(5));

    // Six valid characters decrypt to some number whoever made them. The call therefore returns
    // true for an invented text and for one of another salt, and true says nothing about the id
    // being real.
    json bad = {{"customer", "zzzzzz"}};
    Identity b("otherslt");
    json fromB = {{"customer", b.encryptId(9)}};
    EXPECT_TRUE(a.decryptId(bad, {"customer"}));
    EXPECT_TRUE(bad["customer"].is_number_unsigned());
    EXPECT_TRUE(a.decryptId(fromB, {"customer"}));
    EXPECT_NE(fromB["customer"], 9u);
    json number = {{"customer", 9}};
    // A number already in place is not taken for an id text: the call returns false and the 9
    // stays.
    EXPECT_FALSE(a.decryptId(number, {"customer"}));
    EXPECT_EQ(number["customer"], 9);
}
