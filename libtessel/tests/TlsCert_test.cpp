/*
 * Checks how TlsCert reads certificates from text, files and OpenSSL objects, what its getters
 * return, and how validateChain() judges a list of issuers. The fixture makes a fresh root and
 * intermediate with the openssl command line for each test, and sign() adds leaves with the
 * extension lines a test needs. Expected values come from those inputs, so the class is measured
 * against certificates it did not write. Several tests also look at the OpenSSL error queue, which
 * must be empty after an expected failure, and at the getters' caches, which must not outlive a
 * move.
 */
#include "libtessel/Util/TlsCert.h"

#include "TlsTestUtil.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

namespace tlscert_test {

using namespace tlstest;

namespace {

using testsupport::errorOf;

// Certificates made by the openssl command line: a root, an intermediate it
// signed and leaves, each leaf shaped by its own extension lines.
class TlsCertTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so no files or serial numbers carry
    // over from one test to the next. The root has to be made first, because sign() reads the
    // issuer's certificate and key from the directory.
    TlsCertTest()
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 dir / "root.key", "-out", dir / "root.pem", "-subj", "/CN=Test Root", "-days", "2", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        // The newline-separated lines become the extension file. Both CA:TRUE and keyCertSign are
        // given, so that this certificate can act as an issuer in the chain tests.
        inter = sign("inter", "/CN=Test Intermediate", "root",
                     "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                     "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n");
    }

    // Makes a key and a certificate for `subject` signed by `issuer` (a
    // name made before); returns the certificate path.
    std::string sign(const std::string& name, const std::string& subject, const std::string& issuer,
                     const std::string& ext = "", const std::string& serial = "")
    {
        // Key, request, extension file and certificate share this base name. That is how a name
        // signed here can serve as the issuer of a later call.
        std::string base = dir / name;
        openssl({"req", "-new", "-utf8", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
        // The serial is counted up from 100, so the intermediate gets 101 and the first leaf 102.
        // A test that cares about the number passes its own.
        std::vector<std::string> args = {"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir / (issuer + ".pem"),
                                         "-CAkey", dir / (issuer + ".key"), "-days", "2", "-out", base + ".pem",
                                         "-set_serial", serial.empty() ? std::to_string(++serialNo) : serial};
        // With no extension lines no extension file is passed, and the certificate is made with
        // openssl's defaults.
        if (!ext.empty()) {
            writeFile(base + ".ext", ext);
            args.push_back("-extfile");
            args.push_back(base + ".ext");
        }
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        return base + ".pem";
    }

    // Declared before inter, which holds a path inside it.
    TempDir dir;
    std::string inter;
    int serialNo = 100;
};

} // namespace

TEST_F(TlsCertTest, KeyThenCertificateThenChain)
{
    std::string leaf = sign("leaf", "/CN=leaf.example", "inter");
    // The private key stands in front and must be skipped. The first certificate becomes the
    // object itself, and the two after it become its chain, in the order of the text.
    std::string text = readFile(dir / "leaf.key") + readFile(leaf) + readFile(inter) + readFile(dir / "root.pem");
    TlsCert cert(text.c_str(), nullptr);
    // pem() has to give back the certificate exactly as openssl wrote it, without the key and
    // without the chain.
    EXPECT_EQ(cert.pem(), readFile(leaf));
    EXPECT_EQ(cert.chainPem(), readFile(inter) + readFile(dir / "root.pem"));
    ASSERT_NE(cert.chain(), nullptr);
    EXPECT_EQ(sk_X509_num(cert.chain()), 2);
    EXPECT_EQ(cert.getSubjectName(), "leaf.example");
    EXPECT_EQ(cert.getIssuerName(), "Test Intermediate");

    // With a single certificate chain() is a null pointer, not an empty stack, so callers have to
    // test for null before they use it.
    TlsCert single(readFile(leaf).c_str(), nullptr);
    EXPECT_EQ(single.chain(), nullptr);
    EXPECT_EQ(single.chainPem(), "");
}

TEST_F(TlsCertTest, NoCertificate)
{
    // A key alone, no text and plain words all count as finding no certificate, and all give the
    // same message.
    for (const std::string& text : {readFile(dir / "root.key"), std::string(), std::string("hello\n")})
        EXPECT_EQ(errorOf([&] { TlsCert c(text.c_str(), nullptr); }), "No certificate found (no start line)");
    // OpenSSL keeps errors in a queue per thread. One left behind here could be reported later by
    // an unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The markers are right but the content is no certificate. That must be told apart from
    // finding none, hence the other message.
    std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(errorOf([&] { TlsCert c(broken.c_str(), nullptr); }).rfind("PEM_X509_INFO_read_bio() failed", 0), 0u);
}

TEST_F(TlsCertTest, EncryptedKeyBesideCertificate)
{
    std::string encrypted =
        openssl({"ec", "-aes256", "-passout", "pass:pw", "-in", dir / "root.key"});
    // The encrypted key comes first, so the reader has to get past it before it reaches the
    // certificate.
    std::string text = encrypted + readFile(dir / "root.pem");
    EXPECT_EQ(TlsCert(text.c_str(), "pw").getSubjectName(), "Test Root");
    // Without a passphrase the certificate is still read, and nothing waits
    // for one to be typed.
    EXPECT_EQ(TlsCert(text.c_str(), nullptr).getSubjectName(), "Test Root");
}

TEST_F(TlsCertTest, FileLimits)
{
    std::string pem = readFile(dir / "root.pem");
    // Puts filler in front of the certificate so that the file has exactly the given size. The
    // total must be larger than the certificate, since the filler may not be empty.
    auto padded = [&](size_t total) {
        std::string filler(total - pem.size(), 'x');
        // Breaks the filler into lines of 64 characters including the newline, at the indexes 63,
        // 127 and so on.
        for (size_t i = 63; i < filler.size(); i += 64)
            filler[i] = '\n';
        // The BEGIN marker is recognized only at the start of a line, so the filler has to end
        // with a newline.
        filler.back() = '\n';
        return filler + pem;
    };
    // The limit is 20 KiB and the limit itself is still allowed: 20480 bytes load, one byte more
    // is refused.
    writeFile(dir / "exact.pem", padded(20480));
    EXPECT_EQ(TlsCert((dir / "exact.pem").c_str()).getSubjectName(), "Test Root");
    writeFile(dir / "over.pem", padded(20481));
    EXPECT_EQ(errorOf([&] { TlsCert c((dir / "over.pem").c_str()); }), "File is too large");
    EXPECT_EQ(errorOf([&] { TlsCert c(dir.path().c_str()); }), "File doesn't seem to be a regular file");
    // A FIFO nobody writes to is refused at once instead of blocking.
    ASSERT_EQ(mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { TlsCert c((dir / "fifo.pem").c_str()); }), "File doesn't seem to be a regular file");
    // The system's own error text follows the colon.
    EXPECT_EQ(errorOf([&] { TlsCert c((dir / "missing").c_str()); }), "Cannot open file: No such file or directory");
}

TEST_F(TlsCertTest, LoadChain)
{
    EXPECT_TRUE(TlsCert::loadChain("").empty());
    // A key between two certificates is passed over and does not end the list.
    std::string text = readFile(inter) + readFile(dir / "root.key") + readFile(dir / "root.pem");
    auto list = TlsCert::loadChain(text);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().getSubjectName(), "Test Intermediate");
    EXPECT_EQ(list.back().getSubjectName(), "Test Root");
    // Each entry stands alone. The certificates that follow it in the text are not attached to it
    // as its chain.
    for (const auto& c : list)
        EXPECT_EQ(c.chain(), nullptr);
}

TEST_F(TlsCertTest, Names)
{
    // Another entry stands between the two common names. Both must still be found and are joined
    // with a space.
    std::string two = sign("two", "/CN=A/O=Org/CN=B", "root");
    TlsCert cert(two.c_str());
    EXPECT_EQ(cert.getSubjectName(), "A B");
    EXPECT_EQ(cert.getIssuerName(), "Test Root");
    // The static form takes any entry type and returns the values one by one, without joining
    // them.
    EXPECT_EQ(TlsCert::getName(X509_get_subject_name(cert.x509()), NID_organizationName),
              std::list<std::string>{"Org"});
    // A missing name gives an empty list, so callers need no check of their own.
    EXPECT_TRUE(TlsCert::getName(nullptr, NID_commonName).empty());

    std::string utf8 = sign("utf8", "/CN=Grüße Straße", "root");
    EXPECT_EQ(TlsCert(utf8.c_str()).getSubjectName(), "Grüße Straße");

    // A subject without a common name gives an empty string; the organization is not used in its
    // place.
    std::string nocn = sign("nocn", "/O=Only Org", "root");
    EXPECT_EQ(TlsCert(nocn.c_str()).getSubjectName(), "");
}

TEST_F(TlsCertTest, SubjectAlternativeNames)
{
    // Seven names go in and five are expected back. The directory name and the otherName have no
    // plain text form here and are left out, while the rest keep their order. The second address
    // comes back in its shortened form.
    std::string leaf = sign("san", "/CN=san", "root",
                            "subjectAltName=DNS:www.example.org,IP:192.0.2.7,dirName:dir_sect,IP:2001:db8:0:0:0:0:0:1,"
                            "email:ops@example.org,URI:https://example.org/x,otherName:1.2.3.4;UTF8:other\n"
                            "[dir_sect]\nCN=directory\n");
    TlsCert cert(leaf.c_str());
    std::list<std::string> expected = {"www.example.org", "192.0.2.7", "2001:db8::1", "ops@example.org",
                                       "https://example.org/x"};
    EXPECT_EQ(cert.getSan(), expected);
    EXPECT_EQ(cert.getSan(), expected) << "second call from the cache";

    TlsCert root((dir / "root.pem").c_str());
    EXPECT_TRUE(root.getSan().empty());
    // The static form accepts a null certificate and returns an empty list.
    EXPECT_TRUE(TlsCert::getSan(nullptr).empty());
}

TEST_F(TlsCertTest, Serials)
{
    // The number as given to openssl, then the bytes and the text expected from it. The bytes
    // start with the most significant one, and the text shows them as pairs of capital hex digits
    // joined by colons. Zero gives no bytes and no text, and the last value has 17 bytes, too many
    // for any built-in integer type.
    struct Case {
        const char* serial;
        std::vector<unsigned char> bytes;
        const char* text;
    } cases[] = {
        {"255", {0xff}, "FF"},
        {"1", {0x01}, "01"},
        {"0x03A1FF", {0x03, 0xa1, 0xff}, "03:A1:FF"},
        {"0", {}, ""},
        {"0x0100000000000000000000000000000001", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "01:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
    };
    int n = 0;
    // 255 is the case with the top bit set. Its DER encoding needs a zero byte in front, which
    // must not appear in the result.
    for (const auto& c : cases) {
        // The counter gives each case its own file name, so no case reads the certificate of
        // another.
        TlsCert cert(sign("serial" + std::to_string(++n), "/CN=s", "root", "", c.serial).c_str());
        EXPECT_EQ(cert.getSerialVec(), c.bytes) << c.serial;
        EXPECT_EQ(cert.getSerial(), c.text) << c.serial;
    }
}

TEST_F(TlsCertTest, Extensions)
{
    // The comment contains a comma on purpose; it has to come back whole. The access information
    // names both an issuer address and an OCSP responder.
    std::string leaf = sign("ext", "/CN=ext", "inter",
                            "authorityKeyIdentifier=keyid\n"
                            "authorityInfoAccess=caIssuers;URI:http://ca.example/i.der,OCSP;URI:http://ocsp.example/\n"
                            "nsComment=Made for the test, by openssl\n");
    TlsCert cert(leaf.c_str());
    TlsCert issuer(inter.c_str());
    // The returned pointer belongs to the issuer's certificate, which therefore has to stay alive
    // until the comparison below.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuer.x509());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(cert.getAuthKeyId(), std::vector<unsigned char>(ski->data, ski->data + ski->length));
    EXPECT_TRUE(cert.hasOcsp());
    EXPECT_EQ(cert.getComment(), "Made for the test, by openssl");

    // The same extension without a responder: its presence alone must not count as OCSP.
    std::string caOnly = sign("caonly", "/CN=ca-only", "root",
                              "authorityInfoAccess=caIssuers;URI:http://ca.example/i.der\n");
    EXPECT_FALSE(TlsCert(caOnly.c_str()).hasOcsp());

    std::string bare = sign("bare", "/CN=bare", "root");
    TlsCert plain(bare.c_str());
    EXPECT_TRUE(plain.getAuthKeyId().empty());
    EXPECT_FALSE(plain.hasOcsp());
    EXPECT_EQ(plain.getComment(), "");
}

TEST_F(TlsCertTest, IsKey)
{
    TlsCert root((dir / "root.pem").c_str());
    auto own = TlsKey::loadFile((dir / "root.key").c_str(), nullptr);
    EXPECT_TRUE(root.isKey(*own));
    TlsKeyEc other(TlsKeyEc::P256);
    EXPECT_FALSE(root.isKey(other));
    // A key of another type than the certificate's. That has to be a plain false, just like a
    // wrong key of the same type.
    TlsKeyRsa rsa(static_cast<unsigned short>(1024));
    EXPECT_FALSE(root.isKey(rsa));
    // OpenSSL records an error when keys do not match, and isKey() must not leave it in the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsCertTest, ValidateChain)
{
    std::string leafPath = sign("chainleaf", "/CN=leaf", "inter", "authorityKeyIdentifier=keyid\n");
    TlsCert leaf(leafPath.c_str());
    auto chain = TlsCert::loadChain(readFile(inter) + readFile(dir / "root.pem"));
    EXPECT_TRUE(TlsCert::validateChain(&leaf, chain));
    // With no issuers to check there is nothing that could fail, so the empty list is accepted.
    // The result does not mean that a trusted root was found.
    EXPECT_TRUE(TlsCert::validateChain(&leaf, {}));
    EXPECT_FALSE(TlsCert::validateChain(nullptr, chain));

    // The same two certificates in the wrong order. The first entry has to be the issuer of the
    // leaf and each further one the issuer of the entry before it; the list is not sorted.
    auto reversed = TlsCert::loadChain(readFile(dir / "root.pem") + readFile(inter));
    EXPECT_FALSE(TlsCert::validateChain(&leaf, reversed));

    // Same name as the real intermediate, but another key signed the leaf.
    std::string impostor = sign("impostor", "/CN=Test Intermediate", "root",
                                "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    std::string direct = sign("direct", "/CN=leaf", "impostor");
    TlsCert directLeaf(direct.c_str());
    // Shows that the impostor is a working issuer for its own leaf, so the two refusals below come
    // from the mismatch and not from a fault in the impostor.
    EXPECT_TRUE(TlsCert::validateChain(&directLeaf, TlsCert::loadChain(readFile(impostor))));
    EXPECT_FALSE(TlsCert::validateChain(&leaf, TlsCert::loadChain(readFile(impostor))))
        << "the key identifier names the real intermediate";
    // The names match here too, so a comparison of names alone would accept this pair.
    EXPECT_FALSE(TlsCert::validateChain(&directLeaf, TlsCert::loadChain(readFile(inter))))
        << "the signature does not verify";

    // An issuer whose key usage forbids certificate signing is no issuer.
    std::string noSign = sign("nosign", "/CN=No Sign", "root", "keyUsage=critical,digitalSignature\n");
    std::string underNoSign = sign("undernosign", "/CN=leaf", "nosign");
    TlsCert u(underNoSign.c_str());
    EXPECT_FALSE(TlsCert::validateChain(&u, TlsCert::loadChain(readFile(noSign))));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsCertTest, FromOpenSslObjects)
{
    // Owned by the test until X509_free() below; the TlsCert objects made from it must not depend
    // on it.
    X509* x = nullptr;
    {
        BIO* bio = BIO_new_file(inter.c_str(), "r");
        x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ASSERT_NE(x, nullptr);
    STACK_OF(X509)* chain = sk_X509_new_null();
    TlsCert noChain(x, chain);
    EXPECT_EQ(noChain.chain(), nullptr) << "an empty chain is no chain";
    EXPECT_NE(noChain.x509(), x) << "the certificate is duplicated";

    TlsCert root((dir / "root.pem").c_str());
    // Pushing a certificate onto a stack adds no reference, yet sk_X509_pop_free() releases one
    // for each entry. Without this extra reference the certificate inside root would be freed
    // twice.
    X509_up_ref(root.x509());
    sk_X509_push(chain, root.x509());
    TlsCert withChain(x, chain);
    // The caller releases its own objects; the TlsCert keeps its references.
    X509_free(x);
    // Releases the stack and the reference taken above. The reads that follow work only if
    // withChain holds references of its own.
    sk_X509_pop_free(chain, X509_free);
    EXPECT_EQ(withChain.getSubjectName(), "Test Intermediate");
    EXPECT_EQ(withChain.chainPem(), readFile(dir / "root.pem"));
}

TEST_F(TlsCertTest, Moves)
{
    TlsCert a(inter.c_str());
    TlsCert b((dir / "root.pem").c_str());
    EXPECT_EQ(a.getSubjectName(), "Test Intermediate"); // filled caches
    EXPECT_EQ(b.getSubjectName(), "Test Root");

    // The getter above has filled the cache of a. After the move its certificate is null and the
    // getters must return empty values instead of the remembered name.
    TlsCert c(std::move(a));
    EXPECT_EQ(a.x509(), nullptr);
    EXPECT_EQ(a.getSubjectName(), "");
    EXPECT_EQ(a.pem(), "");
    EXPECT_EQ(c.getSubjectName(), "Test Intermediate");

    // Both sides have a cached subject name by now. The assignment swaps the certificates, so c
    // must answer for the root and b for the intermediate.
    c = std::move(b);
    EXPECT_EQ(c.getSubjectName(), "Test Root");
    EXPECT_EQ(c.getIssuerName(), "Test Root");
    // The source now holds the target's former certificate and must not
    // answer from its own stale caches.
    EXPECT_EQ(b.getSubjectName(), "Test Intermediate");
}

TEST_F(TlsCertTest, ValidityPeriod)
{
    // Python's cryptography writes years before 2050 as UTCTime and later
    // ones as GeneralizedTime; both must read to the second.
    const char* make = R"PY(
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "dates")])
utc = datetime.timezone.utc
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(7)
        .not_valid_before(datetime.datetime(2049, 12, 31, 23, 59, 58, tzinfo=utc))
        .not_valid_after(datetime.datetime(2050, 1, 1, 0, 0, 1, tzinfo=utc))
        .sign(key, hashes.SHA256()))
sys.stdout.write(cert.public_bytes(serialization.Encoding.PEM).decode())
)PY";
    // The script prints only the PEM, so its output can be handed straight to the constructor.
    RunResult r = run({"python3", "-c", make});
    ASSERT_EQ(r.status, 0) << r.out;
    TlsCert cert(r.out.c_str(), nullptr);
    EXPECT_EQ(cert.notBefore().format(Date::FMT_SQL), "2049-12-31 23:59:58");
    EXPECT_EQ(cert.notAfter().format(Date::FMT_SQL), "2050-01-01 00:00:01");
    // Two seconds to midnight and one second after it. A wrong century or time zone in only one of
    // the two encodings would show as a much larger difference.
    EXPECT_EQ(cert.notAfter().toEpoch() - cert.notBefore().toEpoch(), 3);
    EXPECT_EQ(cert.notBefore().format(Date::FMT_SQL), "2049-12-31 23:59:58") << "from the cache";

    TlsCert moved(std::move(cert));
    EXPECT_EQ(moved.notAfter().format(Date::FMT_SQL), "2050-01-01 00:00:01");
    // The start date had been cached before the move, and the emptied source must not return it
    // any more.
    EXPECT_TRUE(cert.notBefore().empty());

    // A certificate the openssl command line made now for two days.
    TlsCert root((dir / "root.pem").c_str());
    // The fixture made the root shortly before this. The 60 seconds allow for a slow machine, and
    // since the difference is taken as an absolute value it may lie on either side.
    long now = static_cast<long>(time(nullptr));
    EXPECT_LE(std::abs(root.notBefore().toEpoch() - now), 60);
    EXPECT_EQ(root.notAfter().toEpoch() - root.notBefore().toEpoch(), 2 * 86400);
}

} // namespace tlscert_test
