#include "libtessel/Util/TlsKey.h"

#include "TlsTestUtil.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsException.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

namespace tlskey_test {

using namespace tlstest;

namespace {

using testsupport::CaptureChannel;

std::string bytesToString(const std::vector<unsigned char>& v)
{
    return std::string(v.begin(), v.end());
}

std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

using testsupport::errorOf;

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The openssl command line's view of a PEM private key: it must pass the
// consistency check, and its public key in DER must match ours.
void expectOpensslAgrees(const TlsKey& key)
{
    std::string pem = key.pem();
    openssl({"pkey", "-noout", "-check"}, pem);
    RunResult pub = run({"openssl", "pkey", "-pubout", "-outform", "DER"}, pem);
    ASSERT_EQ(pub.status, 0) << pub.out;
    EXPECT_EQ(pub.out, bytesToString(key.derPublicSpki()));
}

class TlsKeyFiles : public ::testing::Test {
protected:
    TlsKeyFiles()
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes", "-keyout",
                 dir / "key.pem", "-out", dir / "cert.pem", "-subj", "/CN=files", "-days", "1"});
        keyPem = readFile(dir / "key.pem");
        certPem = readFile(dir / "cert.pem");
    }

    std::string write(const std::string& name, const std::string& data) const
    {
        writeFile(dir / name, data);
        return dir / name;
    }

    TempDir dir;
    std::string keyPem;
    std::string certPem;
};

} // namespace

TEST(TlsKey, GenerateByName)
{
    struct Case {
        const char* name;
        TlsKey::types type;
        const char* description;
    } cases[] = {
        {"rsa-1024", TlsKey::RSA, "RSA (1024)"},          {"rsa-2048", TlsKey::RSA, "RSA (2048)"},
        {"rsa-4096", TlsKey::RSA, "RSA (4096)"},          {"ec-prime256v1", TlsKey::EC, "EC (prime256v1)"},
        {"ec-secp384r1", TlsKey::EC, "EC (secp384r1)"}, {"ec-secp521r1", TlsKey::EC, "EC (secp521r1)"},
    };
    for (const auto& c : cases) {
        auto key = TlsKey::generate(c.name);
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(key->getType(), c.type) << c.name;
        EXPECT_EQ(key->getTypeString(), c.description);
        EXPECT_NE(dynamic_cast<TlsKeyRsa*>(key.get()) != nullptr, c.type == TlsKey::EC);
        // pem() is read back by our own loader and by the openssl command line.
        std::string pem = key->pem();
        auto again = TlsKey::loadString(pem.data(), pem.size(), nullptr);
        EXPECT_EQ(EVP_PKEY_eq(again->pkey(), key->pkey()), 1) << c.name;
        expectOpensslAgrees(*key);
    }

    for (const char* bad : {"RSA-2048", "rsa-512", "ec-secp256k1", ""})
        EXPECT_EQ(errorOf([&] { TlsKey::generate(bad); }), std::string("Unknown/unsupported key algorithm: ") + bad);
}

TEST(TlsKey, CurveNames)
{
    EXPECT_EQ(TlsKeyEc(TlsKeyEc::P256).getCurveName(), "prime256v1");
    EXPECT_EQ(TlsKeyEc(TlsKeyEc::P384).getCurveName(), "secp384r1");
    EXPECT_EQ(TlsKeyEc(TlsKeyEc::P521).getCurveName(), "secp521r1");
    try {
        TlsKeyEc k(static_cast<TlsKeyEc::curveTypes>(3));
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

TEST(TlsKey, PublicExports)
{
    for (const char* name : {"ec-prime256v1", "rsa-1024"}) {
        auto key = TlsKey::generate(name);
        RunResult pem = run({"openssl", "pkey", "-pubin", "-outform", "DER"}, key->pemPublic());
        ASSERT_EQ(pem.status, 0) << pem.out;
        EXPECT_EQ(pem.out, bytesToString(key->derPublicSpki()));
        std::string der = bytesToString(key->derPublic());
        RunResult fromDer = run({"openssl", "pkey", "-pubin", "-inform", "DER", "-outform", "DER"}, der);
        ASSERT_EQ(fromDer.status, 0) << fromDer.out;
        EXPECT_EQ(fromDer.out, bytesToString(key->derPublicSpki()));
    }
    // A P-256 SubjectPublicKeyInfo is 91 bytes: 26 of structure, 65 of point.
    EXPECT_EQ(TlsKeyEc(TlsKeyEc::P256).derPublicSpki().size(), 91u);
}

TEST(TlsKey, EcFromPrivateValue)
{
    // RFC 6979 A.2.5: the P-256 key pair of its test vectors.
    auto priv = fromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    std::string ux = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
    std::string uy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
    TlsKeyEc key(TlsKeyEc::P256, priv);
    auto spki = key.derPublicSpki();
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(std::vector<unsigned char>(spki.end() - 64, spki.end()), fromHex(ux + uy));
    EXPECT_EQ(key.getCurveName(), "prime256v1");
    expectOpensslAgrees(key);

    // Leading zero bytes of the value do not change the key.
    std::vector<unsigned char> padded(8, 0);
    padded.insert(padded.end(), priv.begin(), priv.end());
    EXPECT_EQ(EVP_PKEY_eq(TlsKeyEc(TlsKeyEc::P256, padded).pkey(), key.pkey()), 1);

    // The private value of a generated P-521 key rebuilds the same key.
    TlsKeyEc generated(TlsKeyEc::P521);
    BIGNUM* bn = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(generated.pkey(), OSSL_PKEY_PARAM_PRIV_KEY, &bn));
    std::vector<unsigned char> value(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, value.data());
    BN_clear_free(bn);
    EXPECT_EQ(EVP_PKEY_eq(TlsKeyEc(TlsKeyEc::P521, value).pkey(), generated.pkey()), 1);
}

TEST(TlsKey, EcPrivateValueOutOfRange)
{
    auto order = fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    auto below = order;
    below.back() -= 1;
    EXPECT_NO_THROW(TlsKeyEc(TlsKeyEc::P256, below));
    for (const auto& value : {std::vector<unsigned char>{}, std::vector<unsigned char>{0, 0}, order,
                              std::vector<unsigned char>(33, 0xff)})
        EXPECT_EQ(errorOf([&] { TlsKeyEc(TlsKeyEc::P256, value); }), "EC private value out of range");
    EXPECT_THROW(TlsKeyEc(static_cast<TlsKeyEc::curveTypes>(9), below), std::out_of_range);
}

TEST(TlsKey, TypedConstructors)
{
    TlsKeyEc ec(TlsKeyEc::P384);
    TlsKeyRsa rsa(static_cast<unsigned short>(1024));
    EXPECT_EQ(rsa.size(), 1024);

    TlsKeyEc ecFromPem(ec.pem().c_str());
    EXPECT_EQ(EVP_PKEY_eq(ecFromPem.pkey(), ec.pkey()), 1);
    TlsKeyRsa rsaFromPem(rsa.pem().c_str());
    EXPECT_EQ(EVP_PKEY_eq(rsaFromPem.pkey(), rsa.pkey()), 1);

    // A key of the other type is named as such; text without a key is an
    // import failure. Neither leaves errors behind for the next caller.
    EXPECT_EQ(errorOf([&] { TlsKeyEc k(rsa.pem().c_str()); }), "TlsKeyEc(): no EC key");
    EXPECT_EQ(errorOf([&] { TlsKeyRsa k(ec.pem().c_str()); }), "TlsKeyRsa(): no RSA key");
    std::string traditionalRsa = openssl({"pkey", "-traditional"}, rsa.pem());
    ASSERT_EQ(traditionalRsa.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(errorOf([&] { TlsKeyEc k(traditionalRsa.c_str()); }), "TlsKeyEc(): no EC key");
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKeyEc k("not a key"); }), "EC key import failed"));
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKeyRsa k("not a key"); }), "RSA key import failed"));
    EXPECT_EQ(ERR_peek_error(), 0u);

    // From a key handle: type checked first, then duplicated.
    TlsKeyEc ecDup(ec.pkey());
    EXPECT_NE(ecDup.pkey(), ec.pkey());
    EXPECT_EQ(EVP_PKEY_eq(ecDup.pkey(), ec.pkey()), 1);
    TlsKeyRsa rsaDup(rsa.pkey());
    EXPECT_EQ(EVP_PKEY_eq(rsaDup.pkey(), rsa.pkey()), 1);
    EXPECT_EQ(errorOf([&] { TlsKeyEc k(rsa.pkey()); }), "TlsKeyEc(): no EC key");
    EXPECT_EQ(errorOf([&] { TlsKeyRsa k(ec.pkey()); }), "TlsKeyRsa(): no RSA key");
    EXPECT_EQ(errorOf([&] { TlsKeyEc k(static_cast<EVP_PKEY*>(nullptr)); }), "TlsKeyEc(): no EC key");
}

TEST(TlsKey, EcFromDer)
{
    TlsKeyEc a(TlsKeyEc::P256);
    TlsKeyEc b(TlsKeyEc::P256);
    auto first = a.derPublicSpki();
    auto second = b.derPublicSpki();
    std::vector<unsigned char> both = first;
    both.insert(both.end(), second.begin(), second.end());

    const unsigned char* p = both.data();
    TlsKeyEc pubA(&p, both.size());
    EXPECT_EQ(p, both.data() + 91) << "the caller's pointer moves past the first key";
    EXPECT_EQ(pubA.derPublicSpki(), first);
    EXPECT_EQ(EVP_PKEY_eq(pubA.pkey(), a.pkey()), 1);
    EXPECT_THROW(pubA.pem(), TlsException) << "public part only";

    TlsKeyEc pubB(&p, both.size() - 91);
    EXPECT_EQ(p, both.data() + both.size());
    EXPECT_EQ(pubB.derPublicSpki(), second);

    const unsigned char junk[] = {0x30, 0x82, 0x01};
    const unsigned char* q = junk;
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKeyEc k(&q, sizeof(junk)); }), "OSSL_DECODER_from_data() failed"));
    EXPECT_EQ(q, junk);

    auto rsa = TlsKeyRsa(static_cast<unsigned short>(1024)).derPublicSpki();
    const unsigned char* r = rsa.data();
    EXPECT_EQ(errorOf([&] { TlsKeyEc k(&r, rsa.size()); }), "TlsKeyEc(): no EC key");
    EXPECT_EQ(r, rsa.data()) << "the caller's pointer stays where it was";
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TlsKey, SecondRoleUnderDerivedClass)
{
    // A class of another subsystem that derives from TlsKeyEc and its own base
    // constructs TlsKey itself; TlsKeyEc then only fills the handle.
    struct Record {
        virtual ~Record() = default;
        int ttl = 3600;
    };
    struct SigningKey : public TlsKeyEc, public Record {
        explicit SigningKey(const char* pem) : TlsKey(TlsKey::EC), TlsKeyEc(pem) {}
    };
    TlsKeyEc source(TlsKeyEc::P256);
    std::unique_ptr<TlsKey> key = std::make_unique<SigningKey>(source.pem().c_str());
    EXPECT_EQ(key->getType(), TlsKey::EC);
    EXPECT_EQ(key->getTypeString(), "EC (prime256v1)");
    EXPECT_EQ(EVP_PKEY_eq(key->pkey(), source.pkey()), 1);
}

TEST_F(TlsKeyFiles, KeyFirstOrCertificateFirst)
{
    CaptureChannel log;
    auto key = TlsKey::loadFile(write("key-cert.pem", keyPem + certPem).c_str(), nullptr);
    EXPECT_EQ(key->getTypeString(), "EC (secp384r1)");
    EXPECT_TRUE(log.got.empty());

    // Indentation and trailing blanks around the BEGIN line are not part of
    // what is logged.
    std::string certFirst = certPem;
    certFirst.replace(0, 27, "  \t-----BEGIN CERTIFICATE-----   ");
    std::string path = write("cert-key.pem", "a comment line\n" + certFirst + keyPem);
    key = TlsKey::loadFile(path.c_str(), nullptr);
    EXPECT_EQ(key->getTypeString(), "EC (secp384r1)");
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0].first, Log::ERR);
    EXPECT_EQ(log.got[0].second,
              path + ": wrong order: key must be first object in file, found '-----BEGIN CERTIFICATE-----' first");
}

TEST_F(TlsKeyFiles, NoKeyInFile)
{
    std::string path = write("cert-only.pem", certPem);
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile(path.c_str(), nullptr); }), path + ": key import failed"));
    std::string empty = write("empty.pem", "");
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile(empty.c_str(), nullptr); }), empty + ": key import failed"));
}

TEST_F(TlsKeyFiles, FileLimits)
{
    // Filler lines in front of the key are skipped by the scan.
    auto padded = [&](size_t total) {
        std::string filler(total - keyPem.size(), 'x');
        for (size_t i = 63; i < filler.size(); i += 64)
            filler[i] = '\n';
        filler.back() = '\n';
        return filler + keyPem;
    };
    std::string exact = write("exact.pem", padded(20480));
    ASSERT_EQ(readFile(exact).size(), 20480u);
    EXPECT_NO_THROW(TlsKey::loadFile(exact.c_str(), nullptr));
    std::string over = write("over.pem", padded(20481));
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile(over.c_str(), nullptr); }), "File is too large"));

    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile(dir.path().c_str(), nullptr); }),
                           "File doesn't seem to be a regular file"));
    // A FIFO nobody writes to is refused at once instead of blocking.
    ASSERT_EQ(mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile((dir / "fifo.pem").c_str(), nullptr); }),
                           "File doesn't seem to be a regular file"));
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile((dir / "missing").c_str(), nullptr); }),
                           "Cannot open file"));
    EXPECT_EQ(errorOf([&] { TlsKey::loadFile(nullptr, nullptr); }), "TlsKey::loadFile called without filename");
}

TEST_F(TlsKeyFiles, EncryptedKeys)
{
    std::string encrypted = openssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:s3cret"}, keyPem);
    std::string path = write("enc.pem", encrypted);

    auto key = TlsKey::loadFile(path.c_str(), "s3cret");
    auto plain = TlsKey::loadString(keyPem.data(), keyPem.size(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key->pkey(), plain->pkey()), 1);
    EXPECT_NO_THROW(TlsKey::loadString(encrypted.data(), encrypted.size(), "s3cret"));

    for (const char* wrong : {"wrong", "", static_cast<const char*>(nullptr)}) {
        EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadFile(path.c_str(), wrong); }), path + ": key import failed"))
            << (wrong ? wrong : "(null)");
        EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadString(encrypted.data(), encrypted.size(), wrong); }),
                               "key import failed"));
    }
    // A passphrase given for a key that needs none does no harm.
    EXPECT_NO_THROW(TlsKey::loadFile(write("plain.pem", keyPem).c_str(), "unused"));
}

TEST_F(TlsKeyFiles, OtherKeyTypes)
{
    std::string ed = openssl({"genpkey", "-algorithm", "ed25519"});
    EXPECT_EQ(errorOf([&] { TlsKey::loadString(ed.data(), ed.size(), nullptr); }), "Invalid Key type detected");
    EXPECT_EQ(errorOf([&] { TlsKey::loadFile(write("ed.pem", ed).c_str(), nullptr); }), "Invalid Key type detected");

    std::string rsa = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    auto key = TlsKey::loadString(rsa.data(), rsa.size(), nullptr);
    EXPECT_EQ(key->getTypeString(), "RSA (1024)");
    // Only the given length is read.
    EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadString(rsa.data(), rsa.size() / 2, nullptr); }),
                           "key import failed"));
}

} // namespace tlskey_test

namespace tlskey_test {

// A key is read by the label of its PEM text when it starts with one: each
// form must give the very key the openssl command line reads from it, and a
// text the label does not describe must be refused as before, not half-read.
TEST_F(TlsKeyFiles, EachPemFormGivesTheSameKey)
{
    const std::string ec = openssl({"pkey", "-traditional"}, keyPem);
    const std::string rsaPkcs8 = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    const std::string rsa = openssl({"pkey", "-traditional"}, rsaPkcs8);
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    auto relabel = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* form;
        std::string pem;
        const char* passphrase;
        const std::string* same; // null: refused
    } cases[] = {
        {"EC, traditional", ec, nullptr, &ec},
        {"EC, traditional, CRLF lines", crlf(ec), nullptr, &ec},
        {"EC, blank lines first", "\n\n" + ec, nullptr, &ec},
        {"EC, PKCS #8", openssl({"pkcs8", "-topk8", "-nocrypt"}, ec), nullptr, &ec},
        {"EC, text before the key", "a comment\n" + ec, nullptr, &ec},
        {"RSA, traditional", rsa, nullptr, &rsa},
        {"RSA, PKCS #8", rsaPkcs8, nullptr, &rsa},
        {"RSA, traditional, encrypted",
         openssl({"rsa", "-traditional", "-aes256", "-passout", "pass:s3cret"}, rsa), "s3cret", &rsa},
        {"RSA under the EC label", relabel(rsa, "RSA PRIVATE KEY", "EC PRIVATE KEY"), nullptr, nullptr},
        {"EC under the RSA label", relabel(ec, "EC PRIVATE KEY", "RSA PRIVATE KEY"), nullptr, nullptr},
        {"label only", "-----BEGIN EC PRIVATE KEY-----\n-----END EC PRIVATE KEY-----\n", nullptr, nullptr},
        {"label, no line end", "-----BEGIN EC PRIVATE KEY-----", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        if (!c.same) {
            EXPECT_TRUE(startsWith(errorOf([&] { TlsKey::loadString(c.pem.data(), c.pem.size(), c.passphrase); }),
                                   "key import failed"))
                << c.form;
            continue;
        }
        std::unique_ptr<TlsKey> key;
        ASSERT_NO_THROW(key = TlsKey::loadString(c.pem.data(), c.pem.size(), c.passphrase)) << c.form;
        RunResult pub = run({"openssl", "pkey", "-pubout", "-outform", "DER"}, *c.same);
        ASSERT_EQ(pub.status, 0) << pub.out;
        EXPECT_EQ(bytesToString(key->derPublicSpki()), pub.out) << c.form;
        // The private half too: both write the same key.
        EXPECT_EQ(key->pem(), TlsKey::loadString(c.same->data(), c.same->size(), nullptr)->pem()) << c.form;
    }
    // Nothing of a refused narrow attempt is left on the error queue.
    ERR_clear_error();
    EXPECT_NO_THROW(TlsKey::loadString(ec.data(), ec.size(), nullptr));
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

} // namespace tlskey_test
