// DNSSEC keys: generation, the DNSKEY wire form, key tag and DS digest
// (checked against Debian's dnssec-dsfromkey), the texts a name server signs
// with (checked by signing a zone with dnssec-signzone and verifying it with
// dnssec-verify), and the key's row on both database backends.

#include "CustomerFixture.h"
#include "TestSupport.h"

#include "server/Dns/DnssecKey.h"

#include "common/Crypt.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsException.h"

#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace dnsseckey_test {

using testsupport::run;
using testsupport::TempDir;
using testsupport::thrown;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// (tag, digest) of the DS record dnssec-dsfromkey computes from the key's
// DNSKEY record text for that zone.
std::pair<unsigned, std::string> dsFromKey(const DnssecKey& key, const std::string& zone)
{
    TempDir dir("dnssecds");
    writeFile(dir / "dnskey", "$TTL 3600\n" + key.getPublicKeyTxtRR());
    testsupport::RunResult r = run({"dnssec-dsfromkey", "-2", "-A", "-f", dir / "dnskey", zone});
    EXPECT_EQ(r.status, 0) << r.out;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(IN DS (\d+) (\d+) 2 ([0-9A-F]{64}))")))
        return {0, "<no DS in: " + r.out + ">"};
    EXPECT_EQ(std::stoul(m[2]), key.getAlgorithm());
    return {static_cast<unsigned>(std::stoul(m[1])), m[3]};
}

// An RSA public key built from its numbers (big-endian bytes), to reach
// keys no key generator makes.
std::unique_ptr<DnssecKeyRsa> rsaFromNumbers(const std::vector<unsigned char>& eBytes,
                                             const std::vector<unsigned char>& nBytes)
{
    BIGNUM* e = BN_bin2bn(eBytes.data(), static_cast<int>(eBytes.size()), nullptr);
    BIGNUM* n = BN_bin2bn(nBytes.data(), static_cast<int>(nBytes.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    auto key = std::make_unique<DnssecKeyRsa>(pkey, nullptr);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return key;
}

std::unique_ptr<DnssecKeyRsa> rsaPublic(int exponentBits, int modulusBits)
{
    auto number = [](int bits) {
        BIGNUM* bn = BN_new();
        BN_rand(bn, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
        std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    };
    return rsaFromNumbers(number(exponentBits), number(modulusBits));
}

TEST(DnssecKeys, GenerateMakesTheKeyOfEachAlgorithm)
{
    struct Case {
        DnssecKey::Algorithms algorithm;
        size_t pubKeyLength;
        uint16_t size;
        TlsKey::types type;
    } cases[] = {
        {DnssecKey::NSEC3RSASHA1, 260, 2048, TlsKey::RSA},
        {DnssecKey::RSASHA256, 260, 2048, TlsKey::RSA},
        {DnssecKey::ECDSAP256SHA256, 64, 0, TlsKey::EC},
        {DnssecKey::ECDSAP384SHA384, 96, 0, TlsKey::EC},
    };
    for (const Case& c : cases) {
        const Date before;
        std::unique_ptr<DnssecKey> key = DnssecKey::generate(c.algorithm, DnssecKey::KSK, "example.com");
        const Date after;
        SCOPED_TRACE(c.algorithm);
        const std::vector<unsigned char> pub = key->pubKey();
        EXPECT_EQ(pub.size(), c.pubKeyLength);
        EXPECT_EQ(key->getType(), c.type);
        EXPECT_EQ(key->getSize(), c.size);
        EXPECT_EQ(key->getAlgorithm(), c.algorithm);
        EXPECT_EQ(key->getFlags(), DnssecKey::KSK);
        EXPECT_EQ(key->getProtocol(), 3);
        EXPECT_EQ(key->getTag(), key->calculateTag());
        EXPECT_EQ(key->getId(), 0u);
        EXPECT_EQ(key->getDomainId(), 0u);
        if (c.type == TlsKey::RSA) { // one length byte, then 65537
            EXPECT_EQ(std::vector<unsigned char>(pub.begin(), pub.begin() + 4),
                      (std::vector<unsigned char>{3, 1, 0, 1}));
        }
        for (const Date* d : {&key->getCreated(), &key->getPublishDate(), &key->getActivateDate()}) {
            EXPECT_LE(before, *d);
            EXPECT_LE(*d, after);
        }
        for (const Date* d : {&key->getRevokeDate(), &key->getInactiveDate(), &key->getDeleteDate(),
                              &key->getDsPublishDate()})
            EXPECT_TRUE(d->empty());
    }
}

TEST(DnssecKeys, OnlyTheFourAlgorithmsAreSupported)
{
    for (unsigned short a : {0, 1, 5, 6, 10, 12, 15, 16, 255})
        EXPECT_FALSE(DnssecKey::isSupportedAlgorithm(a)) << a;
    for (unsigned short a : {7, 8, 13, 14})
        EXPECT_TRUE(DnssecKey::isSupportedAlgorithm(a)) << a;
    for (int a : {0, 5})
        EXPECT_EQ(thrown([&] {
                      DnssecKey::generate(static_cast<DnssecKey::Algorithms>(a), DnssecKey::KSK, "example.com");
                  }),
                  "Unsupported DNSSEC algorithm");
}

// The tag and digest of every key kind as an independent implementation
// computes them from the DNSKEY record the panel writes. The mixed-case zone
// is the one the parent's DS is computed for in lower case: the digest must
// not depend on how the name was typed.
TEST(DnssecKeys, TagAndDigestAgreeWithDnssecDsfromkey)
{
    std::vector<std::unique_ptr<DnssecKey>> keys;
    for (DnssecKey::Algorithms a :
         {DnssecKey::NSEC3RSASHA1, DnssecKey::RSASHA256, DnssecKey::ECDSAP256SHA256, DnssecKey::ECDSAP384SHA384})
        keys.push_back(DnssecKey::generate(a, DnssecKey::KSK, "example.com"));
    // A 255-byte modulus makes the RDATA odd in length: its last byte
    // counts as a high byte of the tag sum.
    auto odd = std::make_unique<DnssecKeyRsa>(static_cast<unsigned short>(2040), "example.com");
    odd->setAlgorithm(DnssecKey::RSASHA256);
    EXPECT_EQ(odd->rdata().size() % 2, 1u);
    keys.push_back(std::move(odd));
    auto zsk = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::ZSK, "example.com");
    keys.push_back(std::move(zsk));

    for (const auto& key : keys) {
        SCOPED_TRACE(key->getPublicKeyTxtRR());
        auto [tag, digest] = dsFromKey(*key, "example.com");
        EXPECT_EQ(tag, key->getTag());
        EXPECT_EQ(digest, key->getDigest());

        const std::string lower = key->getDigest();
        key->setDomainName("ExAmple.COM");
        EXPECT_EQ(key->getDigest(), lower);
        auto [mixedTag, mixedDigest] = dsFromKey(*key, "ExAmple.COM");
        EXPECT_EQ(mixedDigest, key->getDigest());
        EXPECT_EQ(mixedTag, key->getTag());
        key->setDomainName("example.com");
    }
}

// The example of RFC 4509 section 2.3: the zone-signing key of
// dskey.example.com (algorithm 5, exponent 3).
TEST(DnssecKeys, TheRfc4509ExampleGivesItsTagAndDigest)
{
    std::vector<unsigned char> pub;
    ASSERT_TRUE(Base64::decode("AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYw"
                               "YqUSdjMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmAD"
                               "jFDc2w/rljwvFw==",
                               pub));
    ASSERT_EQ(pub[0], 1);
    auto key = rsaFromNumbers({pub[1]}, std::vector<unsigned char>(pub.begin() + 2, pub.end()));
    EXPECT_EQ(key->pubKey(), pub);
    key->setDomainName("dskey.example.com");
    key->setFlags(DnssecKey::ZSK);
    key->setAlgorithm(static_cast<DnssecKey::Algorithms>(5));
    EXPECT_EQ(key->getTag(), 60485);
    EXPECT_EQ(key->getDigest(), "D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A");
    key->setDomainName("DSKEY.Example.COM");
    EXPECT_EQ(key->getDigest(), "D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A");
}

TEST(DnssecKeys, TheDigestDependsOnTheZoneAndTheKeyAlone)
{
    auto key = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "example.com");
    const std::string digest = key->getDigest();
    EXPECT_EQ(digest.size(), 64u);
    key->setDomainId(99);
    key->setTag(1);
    key->setRevokeDate(Date(2030, 1, 2, 3, 4, 5));
    EXPECT_EQ(key->getDigest(), digest);
    key->setDomainName("example.net");
    EXPECT_NE(key->getDigest(), digest);
}

TEST(DnssecKeys, LongExponentsGetTheThreeByteLength)
{
    struct Case {
        int exponentBits;
        std::vector<unsigned char> prefix;
    } cases[] = {
        {2041, {0, 1, 0}}, // 256 bytes
        {2048, {0, 1, 0}},
        {2040, {255}},     // 255 bytes still fit one length byte
        {17, {3}},
    };
    for (const Case& c : cases) {
        auto key = rsaPublic(c.exponentBits, 4096);
        const std::vector<unsigned char> pub = key->pubKey();
        const size_t eBytes = (c.exponentBits + 7) / 8;
        ASSERT_EQ(pub.size(), c.prefix.size() + eBytes + 512) << c.exponentBits;
        EXPECT_EQ(std::vector<unsigned char>(pub.begin(), pub.begin() + c.prefix.size()), c.prefix) << c.exponentBits;
    }
}

TEST(DnssecKeys, FlagsAndAlgorithmRecomputeTheTagOnlyWhenTheyChange)
{
    auto key = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "example.com");
    const uint16_t ksk = key->getTag();
    key->setTag(4711);
    key->setFlags(DnssecKey::KSK);
    EXPECT_EQ(key->getTag(), 4711);
    key->setFlags(DnssecKey::ZSK);
    EXPECT_EQ(key->getTag(), key->calculateTag());
    EXPECT_EQ(key->getTag(), static_cast<uint16_t>(ksk - 1)); // one bit less in the first pair of bytes
    key->setTag(4711);
    key->setAlgorithm(DnssecKey::ECDSAP256SHA256);
    EXPECT_EQ(key->getTag(), 4711);
}

TEST(DnssecKeys, TheDnskeyRecordText)
{
    auto key = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "example.com");
    const std::string b64 = Base64::encode(key->pubKey());
    ASSERT_EQ(b64.size(), 88u);
    EXPECT_EQ(key->getPublicKeyTxtRR(), "; This is a key-signing key, keyid " + std::to_string(key->getTag()) +
                                            ", for example.com.\nexample.com. IN DNSKEY 257 3 13 ( " +
                                            b64.substr(0, 56) + "\n" + b64.substr(56) + " )\n");
    for (uint16_t flags : {256, 1, 0}) {
        key->setFlags(static_cast<DnssecKey::Flags>(flags));
        EXPECT_EQ(lines(key->getPublicKeyTxtRR())[0].rfind("; This is a zone-signing key, keyid ", 0), 0u) << flags;
    }
    const nlohmann::json shown = *key;
    EXPECT_EQ(shown["dnskey"], b64.substr(0, 56) + "\n" + b64.substr(56));
    EXPECT_EQ(shown["digest"], key->getDigest());
    EXPECT_EQ(shown["digestType"], 2);
    EXPECT_EQ(shown["tag"], key->getTag());
    EXPECT_EQ(shown["created"], key->getCreated().toIso8601());
    EXPECT_EQ(shown.size(), 8u);
}

// A zone name reaches the name server inside a record in zone-file syntax
// and the owner name of the digest; one that is no DNS name is refused.
TEST(DnssecKeys, AZoneNameThatIsNoDnsNameIsRefused)
{
    auto key = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "example.com");
    for (const std::string& zone :
         {std::string("example.com. 3600 IN A 192.0.2.1\nx"), std::string("exa mple.com"), std::string("a..b"),
          std::string(""), std::string("example.com."), std::string("ex;ample.com"), std::string("ex(ample.com"),
          std::string(64, 'a') + ".com", std::string("ex/../ample.com")}) {
        key->setDomainName(zone);
        EXPECT_EQ(thrown([&] { key->getDigest(); }), "Invalid zone name for a DNSSEC key") << zone;
        EXPECT_EQ(thrown([&] { key->getPublicKeyTxtRR(); }), "Invalid zone name for a DNSSEC key") << zone;
    }
    key->setDomainName(std::string(63, 'a') + ".xn--mller-kva.example_1-2");
    EXPECT_EQ(key->getDigest().size(), 64u);
}

TEST(DnssecKeys, ThePrivateKeyTextOfAnEcKey)
{
    auto key = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "example.com");
    const std::string created = key->getCreated().format("%Y%m%d%H%M%S");
    const std::vector<std::string> got = lines(key->getPrivateKeyTxt());
    ASSERT_EQ(got.size(), 6u) << key->getPrivateKeyTxt();
    EXPECT_EQ(got[0], "Private-key-format: v1.3");
    EXPECT_EQ(got[1], "Algorithm: 13 (ECDSAP256SHA256)");
    // The scalar's shortest bytes: 32, or 31 for one key in 256 whose
    // scalar begins with a zero byte (below).
    EXPECT_TRUE(std::regex_match(got[2], std::regex("PrivateKey: [A-Za-z0-9+/]{41}([A-Za-z0-9+/]{2}=|[AQgw]==)")))
        << got[2];
    EXPECT_EQ(got[3], "Created: " + created);
    EXPECT_EQ(got[4], "Publish: " + key->getPublishDate().format("%Y%m%d%H%M%S"));
    EXPECT_EQ(got[5], "Activate: " + key->getActivateDate().format("%Y%m%d%H%M%S"));

    // A scalar with a leading zero byte is written in its 31 bytes.
    std::vector<unsigned char> scalar(32, 0x5a);
    scalar[0] = 0;
    DnssecKeyEc small(TlsKeyEc::P256, scalar, "example.com");
    small.setAlgorithm(DnssecKey::ECDSAP256SHA256);
    EXPECT_EQ(lines(small.getPrivateKeyTxt())[2], "PrivateKey: " + Base64::encode(std::vector<unsigned char>(31, 0x5a)));
    EXPECT_EQ(small.pubKey().size(), 64u);

    key->setRevokeDate(Date(2031, 2, 3, 4, 5, 6));
    key->setDsPublishDate(Date(2030, 12, 31, 23, 59, 58));
    const std::vector<std::string> dated = lines(key->getPrivateKeyTxt());
    ASSERT_EQ(dated.size(), 8u);
    EXPECT_EQ(dated[6], "Revoke: 20310203040506");
    EXPECT_EQ(dated[7], "DSPublish: 20301231235958");

    DnssecKeyEc unnamed(TlsKeyEc::P256, "example.com");
    EXPECT_EQ(thrown([&] { unnamed.getPrivateKeyTxt(); }), "unknown algorithm: 0");
}

TEST(DnssecKeys, ThePrivateKeyTextOfAnRsaKey)
{
    auto key = DnssecKey::generate(DnssecKey::RSASHA256, DnssecKey::KSK, "example.com");
    const std::vector<std::string> got = lines(key->getPrivateKeyTxt());
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[1], "Algorithm: 8 (RSASHA256)");
    const char* labels[] = {"Modulus: ",    "PublicExponent: ", "PrivateExponent: ", "Prime1: ",
                            "Prime2: ",     "Exponent1: ",      "Exponent2: ",       "Coefficient: "};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(got[2 + i].rfind(labels[i], 0), 0u) << got[2 + i];
    EXPECT_EQ(got[3], "PublicExponent: AQAB");
    const std::vector<unsigned char> pub = key->pubKey();
    EXPECT_EQ(got[2], "Modulus: " + Base64::encode(std::vector<unsigned char>(pub.begin() + 4, pub.end())));
}

// The texts the name server gets are what the name server's own tools sign
// with: a zone signed with the key files verifies.
TEST(DnssecKeys, AZoneSignedWithTheKeyTextsVerifies)
{
    // The last key's scalar has a leading zero byte, which its text leaves
    // out (one P-256 key in 256 is such).
    std::vector<unsigned char> shortScalar(32, 0x5a);
    shortScalar[0] = 0;
    const std::pair<DnssecKey::Algorithms, bool> keys[] = {
        {DnssecKey::NSEC3RSASHA1, false},    {DnssecKey::RSASHA256, false},      {DnssecKey::ECDSAP256SHA256, false},
        {DnssecKey::ECDSAP384SHA384, false}, {DnssecKey::ECDSAP256SHA256, true}};
    for (const auto& [a, leadingZero] : keys) {
        SCOPED_TRACE(std::to_string(a) + (leadingZero ? " with a leading zero" : ""));
        TempDir dir("dnssecsign");
        std::unique_ptr<DnssecKey> key;
        if (leadingZero) {
            key = std::make_unique<DnssecKeyEc>(TlsKeyEc::P256, shortScalar, "Signed.Example");
            key->setAlgorithm(a);
            key->setFlags(DnssecKey::KSK);
            ASSERT_EQ(lines(key->getPrivateKeyTxt())[2],
                      "PrivateKey: " + Base64::encode(std::vector<unsigned char>(31, 0x5a)));
        } else {
            key = DnssecKey::generate(a, DnssecKey::KSK, "Signed.Example");
        }
        // Back-dated so that the signatures are valid now.
        key->setCreated(Date(2020, 1, 1, 0, 0, 0));
        key->setPublishDate(Date(2020, 1, 1, 0, 0, 0));
        key->setActivateDate(Date(2020, 1, 1, 0, 0, 0));
        char base[64];
        snprintf(base, sizeof(base), "Ksigned.example.+%03u+%05u", static_cast<unsigned>(a), key->getTag());
        writeFile(dir / (std::string(base) + ".key"), key->getPublicKeyTxtRR());
        writeFile(dir / (std::string(base) + ".private"), key->getPrivateKeyTxt());
        writeFile(dir / "zone",
                  "$TTL 300\n@ IN SOA ns1.signed.example. hostmaster.signed.example. 1 3600 600 86400 300\n"
                  "@ IN NS ns1.signed.example.\nns1 IN A 192.0.2.53\nwww IN A 192.0.2.80\n" +
                      key->getPublicKeyTxtRR());
        // The DS set goes to the key's directory, not where the test runs.
        std::vector<std::string> sign = {"dnssec-signzone", "-o", "signed.example", "-K", dir.path(), "-d",
                                         dir.path(), "-f", dir / "zone.signed", "-S", "-z"};
        if (a == DnssecKey::NSEC3RSASHA1)
            sign.insert(sign.begin() + 1, {"-3", "-"});
        sign.push_back(dir / "zone");
        testsupport::RunResult s = run(sign);
        ASSERT_EQ(s.status, 0) << s.out;
        testsupport::RunResult v = run({"dnssec-verify", "-z", "-o", "signed.example", dir / "zone.signed"});
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_NE(testsupport::readFile(dir / "zone.signed").find("RRSIG"), std::string::npos);
    }
}

// ---------------------------------------------------------------- storage

class DnssecKeyRows : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (10, 'web10', 1, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (20, 'zone.example', "
             "'zone.example', 10, 1)");
    }

    std::unique_ptr<DnssecKey> stored(DnssecKey::Algorithms a)
    {
        auto key = DnssecKey::generate(a, DnssecKey::KSK, "zone.example");
        key->setDomainId(20);
        key->save(*conn);
        return key;
    }

    void setStoredKey(uint64_t id, const std::string& stored)
    {
        auto s = conn->prepare("UPDATE DNSSEC SET DS_KEY=:1 WHERE DS_ID=:2");
        s->bindString(stored.c_str());
        s->bindUInt64(&id);
        s->execute();
    }

    std::unique_ptr<DnssecKey> loaded(uint64_t id) { return DnssecKey::loadKey(*conn, static_cast<unsigned long>(id)); }
};

TEST_P(DnssecKeyRows, AKeyIsStoredEncryptedAndLoadsAsItWas)
{
    testsupport::CaptureChannel log(Log::DEBUG);
    for (DnssecKey::Algorithms a : {DnssecKey::RSASHA256, DnssecKey::ECDSAP384SHA384}) {
        SCOPED_TRACE(a);
        auto key = stored(a);
        key->setRevokeDate(Date(2031, 2, 3, 4, 5, 6));
        key->save(*conn);
        ASSERT_NE(key->getId(), 0u);
        const std::string id = std::to_string(key->getId());
        const std::string secret = key->getPrivateKeyTxt();

        const std::string column = text("SELECT DS_KEY FROM DNSSEC WHERE DS_ID=" + id);
        EXPECT_EQ(column.find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(Crypt::decrypt(column), key->pem());
        EXPECT_EQ(text("SELECT DS_SIZE FROM DNSSEC WHERE DS_ID=" + id), a == DnssecKey::RSASHA256 ? "2048" : "0");
        EXPECT_EQ(text("SELECT DS_INACTIVATE FROM DNSSEC WHERE DS_ID=" + id), "<null>");

        auto back = loaded(key->getId());
        EXPECT_EQ(back->getId(), key->getId());
        EXPECT_EQ(back->getDomainName(), "zone.example");
        EXPECT_EQ(back->getDomainId(), 0u);
        EXPECT_EQ(back->pubKey(), key->pubKey());
        EXPECT_EQ(back->getTag(), key->getTag());
        EXPECT_EQ(back->getAlgorithm(), a);
        EXPECT_EQ(back->getCreated(), key->getCreated());
        EXPECT_EQ(back->getRevokeDate(), Date(2031, 2, 3, 4, 5, 6));
        EXPECT_TRUE(back->getInactiveDate().empty());
        EXPECT_EQ(back->getPrivateKeyTxt(), secret);
        const nlohmann::json data = back->getDnsData();
        EXPECT_EQ(data["private"], secret);
        EXPECT_EQ(data["public"], key->getPublicKeyTxtRR());
        EXPECT_EQ(data["tag"], key->getTag());
        EXPECT_EQ(data["algorithm"], a);

        // What the panel shows carries nothing of the private key.
        const std::string shown = nlohmann::json(*back).dump();
        for (const std::string& line : lines(secret))
            for (const char* label : {"PrivateKey: ", "PrivateExponent: ", "Prime1: ", "Prime2: ", "Exponent1: ",
                                      "Exponent2: ", "Coefficient: "})
                if (line.rfind(label, 0) == 0) {
                    EXPECT_EQ(shown.find(line.substr(strlen(label))), std::string::npos) << label;
                }
        for (const auto& [level, line] : log.got) {
            EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
            EXPECT_EQ(line.find(column.substr(0, 40)), std::string::npos) << line;
            for (const std::string& secretLine : lines(secret))
                if (secretLine.rfind("Pr", 0) == 0 && secretLine.find(": ") != std::string::npos) {
                    EXPECT_EQ(line.find(secretLine.substr(secretLine.find(": ") + 2)), std::string::npos) << line;
                }
        }
    }
}

// The zone loads its keys from rows of its own query, oldest first.
TEST_P(DnssecKeyRows, KeysLoadFromTheRowsOfTheZonesQuery)
{
    auto older = stored(DnssecKey::ECDSAP256SHA256);
    older->setCreated(Date(2024, 1, 1, 0, 0, 0));
    older->save(*conn);
    auto newer = stored(DnssecKey::RSASHA256);
    auto s = conn->prepare(
        "SELECT D_NAME, DNSSEC.* FROM DOMAINS, DNSSEC WHERE D_ID=:1 AND D_ID=DS_DOMAINID ORDER BY DS_CREATED");
    const uint64_t zone = 20;
    s->bindUInt64(&zone);
    s->execute();
    std::vector<std::unique_ptr<DnssecKey>> keys;
    while (DB::Row* row = s->fetchRow())
        keys.push_back(DnssecKey::loadKey(row));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]->getTag(), older->getTag());
    EXPECT_EQ(keys[0]->getType(), TlsKey::EC);
    EXPECT_EQ(keys[1]->getTag(), newer->getTag());
    EXPECT_EQ(keys[1]->getSize(), 2048);
    EXPECT_EQ(keys[1]->getDigest(), newer->getDigest());
}

TEST_P(DnssecKeyRows, SavingTwiceRewritesTheOneRow)
{
    auto key = stored(DnssecKey::ECDSAP256SHA256);
    const uint64_t id = key->getId();
    key->setFlags(DnssecKey::ZSK);
    key->setTag(1); // recomputed by the save
    key->setInactiveDate(Date(2032, 5, 6, 7, 8, 9));
    key->save(*conn);
    EXPECT_EQ(key->getId(), id);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC"), 1u);
    EXPECT_EQ(number("SELECT DS_FLAGS FROM DNSSEC"), 256u);
    EXPECT_EQ(number("SELECT DS_TAG FROM DNSSEC"), key->calculateTag());
    EXPECT_EQ(loaded(id)->getInactiveDate(), Date(2032, 5, 6, 7, 8, 9));

    // A loaded key has no zone id until one is set.
    auto back = loaded(id);
    EXPECT_EQ(thrown([&] { back->save(*conn); }), "DnssecKey: domain id missing!");
    back->setDomainId(20);
    back->save(*conn);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC"), 1u);

    auto unsaved = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "zone.example");
    unsaved->remove(*conn);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC"), 1u);
    back->remove(*conn);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC"), 0u);
}

TEST_P(DnssecKeyRows, RowsThatAreNoGoodKeyDoNotLoad)
{
    auto key = stored(DnssecKey::ECDSAP256SHA256);
    const std::string id = std::to_string(key->getId());
    EXPECT_EQ(thrown([&] { loaded(key->getId() + 100); }), "DNSsec key not found");

    exec("UPDATE DNSSEC SET DS_TAG=DS_TAG+1 WHERE DS_ID=" + id);
    EXPECT_EQ(thrown([&] { loaded(key->getId()); }), "Key tag doesn't match");

    exec("UPDATE DNSSEC SET DS_TAG=" + std::to_string(key->getTag()) + " WHERE DS_ID=" + id);
    setStoredKey(key->getId(), Crypt::encrypt("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_EQ(thrown([&] { loaded(key->getId()); }).rfind("DNSsec key import failed", 0), 0u);
    // Stored in the clear, the key is not what the panel wrote.
    setStoredKey(key->getId(), key->pem());
    EXPECT_EQ(thrown([&] { loaded(key->getId()); }).rfind("DNSsec key import failed", 0), 0u);

    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(ed, nullptr);
    {
        // An Ed25519 key pair is a key, but no type this panel signs with.
        struct EdKey : TlsKey {
            explicit EdKey(EVP_PKEY* k) : TlsKey(TlsKey::EC) { _key = k; }
            std::string getTypeString() const override { return "ED25519"; }
        } edKey(ed);
        setStoredKey(key->getId(), Crypt::encrypt(edKey.pem()));
    }
    EXPECT_EQ(thrown([&] { loaded(key->getId()); }), "Invalid Key type detected");
}

TEST_P(DnssecKeyRows, NullDatesStayEmpty)
{
    auto key = stored(DnssecKey::ECDSAP256SHA256);
    exec("UPDATE DNSSEC SET DS_PUBLISH=NULL, DS_DELETE='2033-04-05 06:07:08' WHERE DS_ID=" +
         std::to_string(key->getId()));
    const std::string txt = loaded(key->getId())->getPrivateKeyTxt();
    EXPECT_EQ(txt.find("Publish: "), std::string::npos);
    EXPECT_NE(txt.find("\nDelete: 20330405060708\n"), std::string::npos);
    EXPECT_NE(txt.find("\nActivate: "), std::string::npos);
}

QV_ON_BOTH_BACKENDS(DnssecKeyRows);

} // namespace dnsseckey_test
