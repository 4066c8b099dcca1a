/*
 * Checks that TlsCertReq turns its fields into correct certificate requests and self-signed
 * certificates, and that it can read requests back. A test fills a builder through its setters,
 * takes the PEM from pem() or selfSign(), and passes it to inspect(), where a Python script parses
 * it independently and returns JSON. The expected subject, names and extensions are compared with
 * that JSON, so an error shared by the project's own writer and reader would still be noticed.
 * Positions in the JSON arrays matter, because the order of subject entries and extensions is part
 * of what is tested.
 */
#include "libtessel/Util/TlsCertReq.h"

#include "TlsTestUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tlscertreq_test {

using namespace tlstest;
using nlohmann::json;

namespace {

// An independent reading of a request or certificate (Python's
// cryptography package), as JSON.
const char* INSPECT = R"PY(
import sys, json
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

kind, data = sys.argv[1], sys.stdin.buffer.read()
obj = x509.load_pem_x509_csr(data) if kind == "csr" else x509.load_pem_x509_certificate(data)

def names(gns):
    out = []
    for g in gns:
        if isinstance(g, x509.DNSName): out.append(["dns", g.value])
        elif isinstance(g, x509.IPAddress): out.append(["ip", str(g.value)])
        elif isinstance(g, x509.RFC822Name): out.append(["email", g.value])
        elif isinstance(g, x509.DirectoryName): out.append(["dir", g.value.rfc4514_string()])
        else: out.append(["other", str(g)])
    return out

r = {"subject": [[a.oid.dotted_string, a.value] for a in obj.subject], "extensions": []}
for e in obj.extensions:
    d = {"oid": e.oid.dotted_string, "critical": e.critical}
    v = e.value
    if isinstance(v, x509.SubjectAlternativeName): d["names"] = names(v)
    elif isinstance(v, x509.BasicConstraints): d["ca"] = v.ca
    elif isinstance(v, x509.KeyUsage):
        d["usage"] = [k for k in ("digital_signature", "key_encipherment", "key_cert_sign") if getattr(v, k)]
    elif isinstance(v, x509.ExtendedKeyUsage): d["usage"] = [u.dotted_string for u in v]
    elif isinstance(v, x509.SubjectKeyIdentifier): d["keyid"] = v.digest.hex()
    elif isinstance(v, x509.AuthorityKeyIdentifier):
        d["keyid"] = v.key_identifier.hex()
        d["issuer"] = names(v.authority_cert_issuer)
        d["serial"] = v.authority_cert_serial_number
    elif isinstance(v, x509.UnrecognizedExtension):
        raw = v.value
        assert raw[0] == 0x16 and raw[1] < 0x80, "IA5String expected"
        d["text"] = raw[2:].decode("latin-1")
    r["extensions"].append(d)

if kind == "csr":
    r["valid"] = obj.is_signature_valid
else:
    pub = obj.public_key()
    try:
        if isinstance(pub, ec.EllipticCurvePublicKey):
            pub.verify(obj.signature, obj.tbs_certificate_bytes, ec.ECDSA(obj.signature_hash_algorithm))
        else:
            pub.verify(obj.signature, obj.tbs_certificate_bytes, padding.PKCS1v15(), obj.signature_hash_algorithm)
        r["valid"] = True
    except Exception:
        r["valid"] = False
    r["version"] = obj.version.name
    r["serial"] = obj.serial_number
    r["not_before"] = int(obj.not_valid_before_utc.timestamp())
    r["not_after"] = int(obj.not_valid_after_utc.timestamp())
    r["hash"] = obj.signature_hash_algorithm.name
    r["ski_method1"] = x509.SubjectKeyIdentifier.from_public_key(pub).digest.hex()
print(json.dumps(r))
)PY";

// Runs the script with kind as its argument and the PEM on standard input. The kind "csr" reads a
// request, and any other value reads a certificate.
json inspect(const std::string& kind, const std::string& pem)
{
    RunResult r = run({"python3", "-c", INSPECT, kind}, pem);
    EXPECT_EQ(r.status, 0) << r.out;
    // A failed run has already been reported above. The empty object avoids parsing an error text
    // as JSON, and the caller's comparisons then fail too.
    return r.status == 0 ? json::parse(r.out) : json::object();
}

using testsupport::errorOf;

// subjectAltName and nsComment in dotted form, as the script reports them.
const char* OID_SAN = "2.5.29.17";
const char* OID_COMMENT = "2.16.840.1.113730.1.13";

} // namespace

TEST(TlsCertReq, EmptyBuilder)
{
    TlsKeyEc key(TlsKeyEc::P256);
    TlsCertReq req(key, "");
    EXPECT_EQ(req.getCommonName(), "");
    EXPECT_EQ(req.getCountry(), "");
    EXPECT_TRUE(req.getSAN().empty());
}

TEST(TlsCertReq, NamesAndCommonName)
{
    TlsKeyEc key(TlsKeyEc::P256);
    TlsCertReq a(key, "");
    a.addSAN("www.example.org");
    // Setting the common name also puts it into the list of names, but only if it is not there
    // yet. Here it is, so the list keeps its single entry.
    a.setCommonName("www.example.org");
    EXPECT_EQ(a.getSAN(), std::list<std::string>{"www.example.org"});
    a.addSAN("x.example.org");
    // addSAN() itself does not look for duplicates; only setCommonName() does.
    a.addSAN("x.example.org");
    EXPECT_EQ(a.getSAN(), (std::list<std::string>{"www.example.org", "x.example.org", "x.example.org"}));
    // Byte-exact comparison: another case is another entry.
    a.setCommonName("WWW.example.org");
    EXPECT_EQ(a.getSAN().back(), "WWW.example.org");
    EXPECT_EQ(a.getCommonName(), "WWW.example.org");
}

TEST(TlsCertReq, RequestWithCommonNameOnly)
{
    TlsKeyEc key(TlsKeyEc::P256);
    TlsCertReq req(key, "");
    // The only field set. The expected request still has a subjectAltName extension, because the
    // common name is entered there as well.
    req.setCommonName("host.example.org");
    std::string pem = req.pem();
    // rfind with position 0 looks for the text at the very start only, so this is a prefix test.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

    openssl({"req", "-verify", "-noout"}, pem);
    json got = inspect("csr", pem);
    EXPECT_TRUE(got["valid"]);
    EXPECT_EQ(got["subject"], json::parse(R"([["2.5.4.3","host.example.org"]])"));
    ASSERT_EQ(got["extensions"].size(), 1u);
    EXPECT_EQ(got["extensions"][0]["oid"], OID_SAN);
    EXPECT_EQ(got["extensions"][0]["critical"], false);
    EXPECT_EQ(got["extensions"][0]["names"], json::parse(R"([["dns","host.example.org"]])"));
}

TEST(TlsCertReq, RequestWithAllFields)
{
    auto key = TlsKey::generate("rsa-2048");
    TlsCertReq req(*key, "");
    // The setters are called in a different order from the one expected in the subject, which
    // shows that the order of entries is fixed by the builder and not by the calls.
    req.setCountry("DE");
    req.setState("Bayern");
    req.setLocality("München");
    req.setOrganizationalUnit("Ops");
    req.setOrganization("Example GmbH");
    req.setEmail("ops@example.org");
    req.setCommonName("example.org");
    req.addSAN("www.example.org");
    req.addSAN("192.0.2.1");
    req.addSAN("mail.example.org");
    // In OpenSSL's extension syntax a DER: prefix introduces raw bytes in hex. The comment must
    // come out as these nine characters instead.
    req.setComment("DER:30:00");
    std::string pem = req.pem();

    openssl({"req", "-verify", "-noout"}, pem);
    json got = inspect("csr", pem);
    EXPECT_TRUE(got["valid"]);
    // From common name and email down to state and country. The city has a letter outside ASCII,
    // which must come through as UTF-8.
    json subject = json::parse(R"([["2.5.4.3","example.org"],["1.2.840.113549.1.9.1","ops@example.org"],
        ["2.5.4.10","Example GmbH"],["2.5.4.11","Ops"],["2.5.4.7","München"],["2.5.4.8","Bayern"],["2.5.4.6","DE"]])");
    EXPECT_EQ(got["subject"], subject);
    ASSERT_EQ(got["extensions"].size(), 2u);
    EXPECT_EQ(got["extensions"][0]["oid"], OID_COMMENT);
    EXPECT_EQ(got["extensions"][0]["critical"], false);
    EXPECT_EQ(got["extensions"][0]["text"], "DER:30:00") << "the comment is text, not an encoding";
    // In a request every name is a DNS name, addresses included.
    EXPECT_EQ(got["extensions"][1]["names"], json::parse(R"([["dns","example.org"],["dns","www.example.org"],
        ["dns","192.0.2.1"],["dns","mail.example.org"]])"));

    // And read back by the builder itself.
    TlsCertReq back(*key, pem);
    // Every subject field and the list of names must survive the way through the PEM text. The
    // comment is not compared, because reading a request does not take it over.
    EXPECT_EQ(back.getCommonName(), "example.org");
    EXPECT_EQ(back.getEmail(), "ops@example.org");
    EXPECT_EQ(back.getOrganization(), "Example GmbH");
    EXPECT_EQ(back.getOrganizationalUnit(), "Ops");
    EXPECT_EQ(back.getLocality(), "München");
    EXPECT_EQ(back.getState(), "Bayern");
    EXPECT_EQ(back.getCountry(), "DE");
    // The common name is also the first alternative name in the request. Reading must list it
    // once, not a second time for the subject.
    EXPECT_EQ(back.getSAN(),
              (std::list<std::string>{"example.org", "www.example.org", "192.0.2.1", "mail.example.org"}));
}

TEST(TlsCertReq, NamesAreNotConfigurationText)
{
    TlsKeyEc key(TlsKeyEc::P256);
    TlsCertReq req(key, "");
    // In OpenSSL's extension syntax the comma would end the name and IP: would begin an address.
    // The whole text has to end up as one DNS name.
    req.addSAN("a.example,IP:10.0.0.1");
    // The same for the comment: a leading "critical," would be taken as a flag there, so both the
    // flag and the full text are checked.
    req.setComment("critical,hello");
    json got = inspect("csr", req.pem());
    ASSERT_EQ(got["extensions"].size(), 2u);
    EXPECT_EQ(got["extensions"][0]["critical"], false);
    EXPECT_EQ(got["extensions"][0]["text"], "critical,hello");
    EXPECT_EQ(got["extensions"][1]["names"], json::parse(R"([["dns","a.example,IP:10.0.0.1"]])"));
}

TEST(TlsCertReq, RefusedSubjectValues)
{
    TlsKeyEc key(TlsKeyEc::P256);
    // A setter, a value it is given and the name by which the error message calls the field. A
    // country must have exactly two letters, so three and one are tried; a common name may have at
    // most 64 characters, so 65 is one too many.
    struct Case {
        void (TlsCertReq::*set)(std::string);
        std::string value;
        const char* label;
    } cases[] = {
        {&TlsCertReq::setCountry, "DEU", "country"},
        {&TlsCertReq::setCountry, "D", "country"},
        {&TlsCertReq::setCommonName, std::string(65, 'a'), "commonName"},
    };
    for (const auto& c : cases) {
        // The setter is called outside errorOf() because it must accept the value without
        // throwing. The refusal comes only when the subject is built, in pem() and in selfSign()
        // alike.
        TlsCertReq req(key, "");
        (req.*c.set)(c.value);
        std::string prefix = std::string("X509_NAME_add_entry_by_NID(") + c.label + ") failed";
        // For the first case the message has to begin with "X509_NAME_add_entry_by_NID(country)
        // failed"; what follows it is left open.
        EXPECT_EQ(errorOf([&] { req.pem(); }).rfind(prefix, 0), 0u) << c.value;
        EXPECT_EQ(errorOf([&] { req.selfSign(1); }).rfind(prefix, 0), 0u) << c.value;
    }
}

TEST(TlsCertReq, ReadingRequestsOfOpenssl)
{
    TempDir dir;
    // A request the builder would not write itself: two common names, alternative names of three
    // kinds and a comment.
    openssl({"req", "-new", "-utf8", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir / "k.pem", "-out", dir / "r.pem", "-subj", "/CN=one/CN=two/O=Org/C=AT", "-addext",
             "subjectAltName=DNS:one,IP:2001:db8::5,email:a@b.example", "-addext", "nsComment=not taken over"});
    auto key = TlsKey::loadFile((dir / "k.pem").c_str(), nullptr);
    TlsCertReq req(*key, readFile(dir / "r.pem"));
    // Several common names are joined with a space, in the order of the request.
    EXPECT_EQ(req.getCommonName(), "one two");
    EXPECT_EQ(req.getOrganization(), "Org");
    EXPECT_EQ(req.getCountry(), "AT");
    // The address in the request is an alternative name, not a subject entry, so the email field
    // stays empty.
    EXPECT_EQ(req.getEmail(), "");
    // The kinds are dropped and only the text is kept. The first common name is also the first DNS
    // name and appears once.
    EXPECT_EQ(req.getSAN(), (std::list<std::string>{"one", "2001:db8::5", "a@b.example"}));
    // The comment is not taken over.
    json got = inspect("csr", req.pem());
    for (const auto& e : got["extensions"])
        EXPECT_NE(e["oid"], OID_COMMENT);

    TlsKeyEc other(TlsKeyEc::P256);
    // The constructor compares the public key in the request with the given key, so a request
    // cannot be continued with a foreign key.
    EXPECT_EQ(errorOf([&] { TlsCertReq r(other, readFile(dir / "r.pem")); }).rfind("Key doesn't match CSR", 0), 0u);
    EXPECT_EQ(errorOf([&] { TlsCertReq r(other, "no request here"); }).rfind("PEM_read_bio_X509_REQ() failed", 0),
              0u);
}

TEST(TlsCertReq, SelfSigned)
{
    for (const char* algorithm : {"ec-prime256v1", "rsa-2048"}) {
        // Read before anything is generated. Together with the second reading further down it
        // encloses the moment of signing, so no exact time has to be guessed.
        const long before = static_cast<long>(time(nullptr));
        auto key = TlsKey::generate(algorithm);
        TlsCertReq req(*key, "");
        req.setCommonName("panel.example");
        req.addSAN("192.0.2.10");
        req.addSAN("2001:db8::10");
        req.setOrganization("Hosting");
        req.setComment("generated default certificate");
        TlsCert cert = req.selfSign(365);

        json got = inspect("cert", cert.pem());
        EXPECT_TRUE(got["valid"]) << algorithm;
        EXPECT_EQ(got["version"], "v3");
        EXPECT_EQ(got["hash"], "sha256");
        // 365 days of 86400 seconds are 31536000 seconds, with no allowance for leap days or time
        // zones.
        EXPECT_EQ(got["not_after"].get<long>() - got["not_before"].get<long>(), 365L * 86400);
        EXPECT_EQ(got["serial"].get<long>(), got["not_before"].get<long>()) << "the serial is the creation time";
        EXPECT_GE(got["not_before"].get<long>(), before);
        EXPECT_LE(got["not_before"].get<long>(), static_cast<long>(time(nullptr)));
        EXPECT_EQ(got["subject"], json::parse(R"([["2.5.4.3","panel.example"],["2.5.4.10","Hosting"]])"));

        // The order checked below is alternative names, basic constraints, key usage, extended key
        // usage, subject key identifier, authority key identifier and comment.
        const json& ext = got["extensions"];
        ASSERT_EQ(ext.size(), 7u) << ext.dump();
        EXPECT_EQ(ext[0]["oid"], OID_SAN);
        EXPECT_EQ(ext[0]["critical"], false);
        // Unlike in a request, the certificate has the two addresses as IP entries and only the
        // host name as DNS.
        EXPECT_EQ(ext[0]["names"],
                  json::parse(R"([["dns","panel.example"],["ip","192.0.2.10"],["ip","2001:db8::10"]])"));
        EXPECT_EQ(ext[1]["ca"], false);
        EXPECT_EQ(ext[1]["critical"], false);
        EXPECT_EQ(ext[2]["critical"], true);
        EXPECT_EQ(ext[2]["usage"], json::parse(R"(["digital_signature","key_encipherment"])"));
        // The purpose for TLS server authentication, and the only one listed.
        EXPECT_EQ(ext[3]["usage"], json::parse(R"(["1.3.6.1.5.5.7.3.1"])"));
        EXPECT_EQ(ext[4]["keyid"], got["ski_method1"]) << "SHA-1 of the public key bits";
        // The certificate is its own issuer, so the authority key identifier repeats its own key
        // identifier, its own name and its own serial number.
        EXPECT_EQ(ext[5]["keyid"], ext[4]["keyid"]);
        // The RFC 4514 text form starts with the last subject entry, so the organization stands
        // before the common name here although the subject has it second.
        EXPECT_EQ(ext[5]["issuer"], json::parse(R"([["dir","O=Hosting,CN=panel.example"]])"));
        EXPECT_EQ(ext[5]["serial"], got["serial"]);
        EXPECT_EQ(ext[6]["oid"], OID_COMMENT);
        EXPECT_EQ(ext[6]["text"], "generated default certificate");

        // Our own certificate reader agrees.
        EXPECT_EQ(cert.getSubjectName(), "panel.example");
        EXPECT_EQ(cert.getIssuerName(), "panel.example");
        EXPECT_EQ(cert.getSan(), (std::list<std::string>{"panel.example", "192.0.2.10", "2001:db8::10"}));
        EXPECT_EQ(cert.getComment(), "generated default certificate");
        EXPECT_TRUE(cert.isKey(*key));
        // The length of a SHA-1 digest in bytes.
        EXPECT_EQ(cert.getAuthKeyId().size(), 20u);
        EXPECT_EQ(cert.notBefore().toEpoch(), got["not_before"].get<long>());
        EXPECT_EQ(cert.notAfter().toEpoch(), got["not_after"].get<long>());
        EXPECT_EQ(cert.chain(), nullptr);
        // A second reading of the same PEM, offered as the only possible issuer of the first.
        std::list<TlsCert> self;
        self.push_back(TlsCert(cert.pem().c_str(), nullptr));
        // Its own issuer by name and key identifier, but its key usage does
        // not allow certificate signing, so it does not chain to itself.
        EXPECT_FALSE(TlsCert::validateChain(&cert, self));
    }
}

TEST(TlsCertReq, SelfSignedWithoutNamesOrComment)
{
    TlsKeyEc key(TlsKeyEc::P384);
    TlsCertReq req(key, "");
    req.setOrganization("Nameless");
    TlsCert cert = req.selfSign(1);
    json got = inspect("cert", cert.pem());
    EXPECT_TRUE(got["valid"]);
    // The two optional extensions are left out entirely, not written empty: seven less two. Basic
    // constraints therefore move up to index 0.
    ASSERT_EQ(got["extensions"].size(), 5u) << "no subjectAltName and no comment";
    EXPECT_EQ(got["extensions"][0]["ca"], false);
    EXPECT_EQ(got["not_after"].get<long>() - got["not_before"].get<long>(), 86400L);
    // The builder is unchanged and can be used again.
    EXPECT_NO_THROW(req.pem());
    // selfSign() and pem() must not leave names behind in the builder.
    EXPECT_TRUE(req.getSAN().empty());
}

} // namespace tlscertreq_test
