// Public-key lines as Debian's ssh-keygen writes them, and broken ones.
// Fingerprints are compared with what ssh-keygen itself prints.

#include "common/SshPubKey.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/StringUtil.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One wire field: 32-bit big-endian length, then the bytes.
Bytes field(const Bytes& data)
{
    auto n = static_cast<std::uint32_t>(data.size());
    // For 11 bytes the length is 0, 0, 0, 11. Each cast keeps the low 8 bits; without them the
    // braces would refuse the narrowing.
    Bytes out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
Bytes field(const std::string& text)
{
    return field(Bytes(text.begin(), text.end()));
}
// Adds no length of its own, so parts are framed by field() beforehand. The broken rows also pass
// raw bytes, to put unframed garbage at the end.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::string line(const std::string& type, const Bytes& blob, const std::string& comment = "")
{
    return type + " " + Base64::encode(blob) + (comment.empty() ? "" : " " + comment);
}

// The fields of a generated key's blob.
std::vector<Bytes> fieldsOf(const std::string& pubLine)
{
    auto pieces = StringUtil::split<std::vector<std::string>>(pubLine, " ", true, false);
    std::vector<unsigned char> blob;
    EXPECT_TRUE(Base64::decode(pieces.at(1), blob));
    // Index 0 is the type name. The key parts follow: the public key at 1 for Ed25519, curve and
    // point at 1 and 2 for ECDSA, exponent and modulus at 1 and 2 for RSA.
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (pos + 4 <= blob.size()) {
        // Undoes field(). The lengths have to fit the blob, as they do in lines that ssh-keygen
        // wrote. The first byte is widened before the shift because a byte of 128 or more would
        // not fit an int after << 24.
        std::size_t n = (std::size_t(blob[pos]) << 24) | (blob[pos + 1] << 16) | (blob[pos + 2] << 8) | blob[pos + 3];
        out.emplace_back(blob.begin() + pos + 4, blob.begin() + pos + 4 + n);
        pos += 4 + n;
    }
    return out;
}

struct Generated {
    std::string type;    // ssh-keygen -t
    std::string bits;    // ssh-keygen -b, empty for the default
    SshPubKey::Types want;
    std::string file;    // the .pub file
    std::string pubLine; // its line
};

// ssh-keygen makes the keys once for the whole suite, and the tests share dir and keys. They only
// read the keys, so their order does not matter.
class SshPubKeyGenerated : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<testsupport::TempDir>("sshpubkey");
        // Assigned, not appended, so a repeated run of the suite starts with fresh entries for the
        // new directory.
        keys = {
            {"rsa", "2048", SshPubKey::SSH_RSA, "", ""},
            {"dsa", "", SshPubKey::SSH_DSS, "", ""},
            {"ecdsa", "256", SshPubKey::ECDSA_SHA2_NISTP256, "", ""},
            {"ecdsa", "384", SshPubKey::ECDSA_SHA2_NISTP384, "", ""},
            {"ecdsa", "521", SshPubKey::ECDSA_SHA2_NISTP521, "", ""},
            {"ed25519", "", SshPubKey::SSH_ED25519, "", ""},
        };
        for (auto& k : keys) {
            std::string base = dir->file(k.type + k.bits);
            std::vector<std::string> args{"ssh-keygen", "-q", "-t", k.type, "-N", "", "-C", "user@test", "-f", base};
            if (!k.bits.empty()) {
                args.push_back("-b");
                args.push_back(k.bits);
            }
            auto r = testsupport::run(args);
            ASSERT_EQ(r.status, 0) << r.out;
            k.file = base + ".pub";
            // The newline at the end stays in pubLine, so the parser is also fed a line just as it
            // stands in the file.
            k.pubLine = testsupport::readFile(k.file);
        }
    }
    static void TearDownTestSuite() { dir.reset(); }

    // "SHA256:<43 characters>" as ssh-keygen -l prints it, without the prefix.
    static std::string keygenFingerprint(const std::string& file)
    {
        auto r = testsupport::run({"ssh-keygen", "-l", "-E", "sha256", "-f", file});
        EXPECT_EQ(r.status, 0) << r.out;
        auto pos = r.out.find("SHA256:");
        // Skips the 7 characters of "SHA256:". A SHA-256 hash has 256 bits, which take 43 Base64
        // characters without padding. Without a match the empty result fails the comparison.
        return pos == std::string::npos ? std::string() : r.out.substr(pos + 7, 43);
    }

    // Both values must match the table: key("ecdsa") throws, as each ECDSA entry has a size. The
    // reference points into keys and lasts until that vector is assigned again.
    static const Generated& key(const std::string& type, const std::string& bits = "")
    {
        for (const auto& k : keys)
            if (k.type == type && k.bits == bits)
                return k;
        throw std::runtime_error("no such key");
    }

    static std::unique_ptr<testsupport::TempDir> dir;
    static std::vector<Generated> keys;
};
std::unique_ptr<testsupport::TempDir> SshPubKeyGenerated::dir;
std::vector<Generated> SshPubKeyGenerated::keys;

} // namespace

TEST_F(SshPubKeyGenerated, KeysFromSshKeygenWithTheirFingerprints)
{
    for (const auto& k : keys) {
        SCOPED_TRACE(k.pubLine);
        SshPubKey key(k.pubLine);
        EXPECT_EQ(key.type(), k.want);
        ASSERT_TRUE(key.hasComment());
        EXPECT_EQ(key.comment(), "user@test");
        EXPECT_EQ(key.fingerprint().size(), 43u);
        EXPECT_EQ(key.fingerprint(), keygenFingerprint(k.file));
        // trim works in place, hence the copy. The object has to give back the line it was made
        // from, apart from the newline.
        std::string trimmed = k.pubLine;
        StringUtil::trim(trimmed, "\n");
        EXPECT_EQ(std::string(key), trimmed);
    }
}

TEST_F(SshPubKeyGenerated, SecurityKeyTypesFromTheirWireForm)
{
    // The public parts of generated keys in the security-key layout; ssh-keygen
    // reads such lines without a device, so it fingerprints them too.
    auto ed = fieldsOf(key("ed25519").pubLine);
    // Holds type, curve and point. The security-key form puts its own type name in front of the
    // last two and closes with the application name "ssh:"; the Ed25519 form does the same around
    // its single key field.
    auto ec = fieldsOf(key("ecdsa", "256").pubLine);
    struct Row {
        std::string text;
        SshPubKey::Types want;
    };
    const std::vector<Row> rows = {
        {line("sk-ssh-ed25519@openssh.com", cat({field("sk-ssh-ed25519@openssh.com"), field(ed.at(1)), field("ssh:")}), "sk"),
            SshPubKey::SK_SSH_ED25519},
        {line("sk-ecdsa-sha2-nistp256@openssh.com",
             cat({field("sk-ecdsa-sha2-nistp256@openssh.com"), field(ec.at(1)), field(ec.at(2)), field("ssh:")}), "sk"),
            SshPubKey::SK_ECDSA_SHA2_NISTP256},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string file = dir->file("sk.pub");
        // The unnamed stream closes at the end of the statement, so the line is written out before
        // ssh-keygen reads it. Opening also truncates what the previous row left in sk.pub.
        std::ofstream(file) << r.text << "\n";
        SshPubKey k(r.text);
        EXPECT_EQ(k.type(), r.want);
        EXPECT_EQ(k.fingerprint(), keygenFingerprint(file));
        EXPECT_EQ(std::string(k), r.text);
    }
}

TEST_F(SshPubKeyGenerated, LineLayout)
{
    auto pieces = StringUtil::split<std::vector<std::string>>(key("ed25519").pubLine, " ", true, false);
    const std::string& b64 = pieces.at(1);

    SshPubKey spaced("  \tssh-ed25519   " + b64 + "  my-laptop \r\n");
    EXPECT_EQ(std::string(spaced), "ssh-ed25519 " + b64 + " my-laptop");

    SshPubKey bare("ssh-ed25519 " + b64);
    EXPECT_FALSE(bare.hasComment());
    EXPECT_THROW(bare.comment(), std::bad_optional_access);
    EXPECT_EQ(std::string(bare), "ssh-ed25519 " + b64);

    // A tab inside a comment is part of it; a tab alone is no separator.
    SshPubKey tabbed("ssh-ed25519 " + b64 + " a\tb");
    // Fields are split at spaces, so "a\tb" counts as one word and passes, where a comment of two
    // words is refused in BrokenLinesSayWhy.
    EXPECT_EQ(tabbed.comment(), "a\tb");
    EXPECT_NE(testsupport::errorOf([&] { SshPubKey k("ssh-ed25519\t" + b64); }), "(no exception)");
}

// Each row damages its input at one point, so that it gets as far as the check whose message it
// expects. Messages are compared in full: a change of wording in SshPubKey has to be made here
// too.
TEST_F(SshPubKeyGenerated, BrokenLinesSayWhy)
{
    auto ed = fieldsOf(key("ed25519").pubLine);
    auto ec = fieldsOf(key("ecdsa", "256").pubLine);
    auto rsa = fieldsOf(key("rsa", "2048").pubLine);
    Bytes edBlob = cat({field("ssh-ed25519"), field(ed.at(1))});
    // The blob has 4 + 11 + 4 + 32 = 51 bytes, a multiple of 3, so its Base64 is 68 characters
    // without padding. That is why "AB" behind it breaks the groups of four, and why the row for
    // missing padding first adds a byte: 52 bytes end in "==", which ctrimr cuts off.
    std::string edB64 = Base64::encode(edBlob);
    Bytes point = ec.at(2);
    Bytes offCurve = point;
    // Changes y by one and leaves x, so length and curve name stay right and only the curve
    // equation fails.
    offCurve.back() ^= 1;
    Bytes lying = field("ssh-ed25519");
    lying.insert(lying.end(), {0, 0, 0, 32}); // announces 32 bytes, holds 10
    lying.insert(lying.end(), ed.at(1).begin(), ed.at(1).begin() + 10);
    Bytes lyingName{0, 0, 0, 100, 's', 's', 'h'};
    Bytes evenModulus = rsa.at(2);
    // The number is stored highest byte first, so this clears its lowest bit. An RSA modulus is a
    // product of odd primes and therefore odd.
    evenModulus.back() &= 0xFE;

    struct Row {
        const char* what;
        std::string text;
        std::string error;
    };
    // Bytes(31, 7) with parentheses is 31 bytes of value 7; braces would give two bytes. The
    // nistp192 row also fixes an order: the curve does not match the key type either, but it has
    // to be reported as unknown first.
    const std::vector<Row> rows = {
        {"white space only", " \t\r\n\v\f ", "empty ssh public key supplied"},
        {"key alone", "ssh-ed25519", "invalid ssh public key supplied"},
        {"two-word comment", "ssh-ed25519 " + edB64 + " two words", "invalid ssh public key supplied"},
        {"not Base64", "ssh-ed25519 AAAA*AAA", "Failed to base64 decode key"},
        {"trailing characters after the Base64", "ssh-ed25519 " + edB64 + "AB", "Failed to base64 decode key"},
        {"padding missing", "ssh-ed25519 " + StringUtil::ctrimr(Base64::encode(cat({edBlob, Bytes{1}})), "="),
            "Failed to base64 decode key"},
        {"blob too short for a length", "ssh-ed25519 AAAA", "SSH public key wire format invalid"},
        {"type name length lies", line("ssh-ed25519", lyingName), "SSH public key wire format invalid"},
        {"type invalid", line("invalid", cat({field("invalid"), field(ed.at(1))})), "Unknown ssh public key type!"},
        {"unknown type", line("ssh-foo", cat({field("ssh-foo"), field(ed.at(1))})), "Unknown ssh public key type!"},
        {"line says rsa, blob holds ed25519", "ssh-rsa " + edB64,
            "ssh public key type 'ssh-rsa' does not match the key data ('ssh-ed25519')"},
        {"ed25519 key of 31 bytes", line("ssh-ed25519", cat({field("ssh-ed25519"), field(Bytes(31, 7))})),
            "Ed25519: erwarte 32 Byte pubkey, got 31"},
        {"ed25519 key length lies", line("ssh-ed25519", lying), "Failed to read ed25519 data from wiredata"},
        {"ed25519 without key", line("ssh-ed25519", field("ssh-ed25519")), "Failed to read ed25519 data from wiredata"},
        {"garbage after the key", line("ssh-ed25519", cat({edBlob, Bytes{0}})), "SSH public key wire format invalid"},
        {"second key field after the key", line("ssh-ed25519", cat({edBlob, field(ed.at(1))})),
            "SSH public key wire format invalid"},
        {"security key without application",
            line("sk-ssh-ed25519@openssh.com", cat({field("sk-ssh-ed25519@openssh.com"), field(ed.at(1))})),
            "SSH public key wire format invalid"},
        {"curve nistp192",
            line("ecdsa-sha2-nistp256", cat({field("ecdsa-sha2-nistp256"), field("nistp192"), field(point)})),
            "ECDSA: unknown curve 'nistp192'"},
        {"curve of another type",
            line("ecdsa-sha2-nistp384", cat({field("ecdsa-sha2-nistp384"), field("nistp256"), field(point)})),
            "ECDSA: curve 'nistp256' does not match key type ecdsa-sha2-nistp384"},
        {"ecdsa point missing", line("ecdsa-sha2-nistp256", cat({field("ecdsa-sha2-nistp256"), field("nistp256")})),
            "Failed to read ecdsa data from wiredata"},
        {"ecdsa point off the curve",
            line("ecdsa-sha2-nistp256", cat({field("ecdsa-sha2-nistp256"), field("nistp256"), field(offCurve)})),
            "EVP_PKEY_fromdata(EC) fehlgeschlagen"},
        {"rsa modulus missing", line("ssh-rsa", cat({field("ssh-rsa"), field(rsa.at(1))})),
            "Failed to read mpint data from wiredata"},
        {"rsa modulus even", line("ssh-rsa", cat({field("ssh-rsa"), field(rsa.at(1)), field(evenModulus)})),
            "public key invalid!"},
        {"dsa with one number", line("ssh-dss", cat({field("ssh-dss"), field(Bytes{1, 2})})),
            "Failed to read mpint data from wiredata"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(testsupport::errorOf([&] { SshPubKey k(r.text); }), r.error) << r.what;
    }
}

TEST(SshPubKeyCursor, FieldsAndLengthsThatLie)
{
    // After "hi" comes a length of 9 with three bytes behind it, 'x', 0 and 0. readBytes fails but
    // has consumed the length, so readU32 finds fewer than the 4 bytes it needs. Had the length
    // been left in place, readU32 would succeed with 9.
    std::vector<std::uint8_t> data{0, 0, 0, 2, 'h', 'i', 0, 0, 0, 9, 'x', 0, 0};
    SshPubKey::WireCursor c(data);
    std::string text;
    EXPECT_TRUE(c.readString(text));
    EXPECT_EQ(text, "hi");
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(c.readBytes(bytes));
    // The announced length was passed over: two bytes remain, no number.
    std::uint32_t v;
    EXPECT_FALSE(c.readU32(v));
    EXPECT_FALSE(c.atEnd());

    // The first number is 00 80 01, or 32769: an mpint is signed and 0x80 has the top bit set, so
    // the leading zero byte keeps it positive. The second has length 0, the mpint form of zero.
    std::vector<std::uint8_t> mp{0, 0, 0, 3, 0, 0x80, 0x01, 0, 0, 0, 0};
    SshPubKey::WireCursor m(mp);
    auto big = m.readMpint();
    ASSERT_TRUE(big);
    auto zero = m.readMpint();
    // Zero is a valid result, distinct from the empty one that readMpint returns at the end of the
    // data.
    ASSERT_TRUE(zero);
    EXPECT_TRUE(m.atEnd());
    EXPECT_FALSE(m.readMpint());
    EXPECT_FALSE(m.skipField());
}
