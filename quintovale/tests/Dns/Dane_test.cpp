// The TLSA records of the mail servers on both backends: which zone holds
// a mail host's record, when there is none, and what a change of the
// certificate, the host name or the switch does to the rows. The road
// through BIND, Postfix and unbound is DaneRoad_test's.

#include "CustomerFixture.h"
#include "TestSupport.h"

#include "server/Dns/Dane.h"

#include "libtessel/Util/TlsCert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dane_test {

// A certificate (P-256, self-signed) and its TLSA data as openssl computes
// it: SHA-256 of the DER SubjectPublicKeyInfo.
struct Made {
    std::string pem, pin;
};

Made makeCertificate(const std::string& name)
{
    const testsupport::TempDir dir("dane");
    const std::string key = dir.path() + "/" + name + ".key", crt = dir.path() + "/" + name + ".crt";
    const testsupport::RunResult made = testsupport::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + name});
    EXPECT_EQ(made.status, 0) << made.out;
    const testsupport::RunResult pin = testsupport::run({"/bin/sh", "-c",
        "openssl x509 -in \"$1\" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -hex | "
        "sed 's/.*= //'", "sh", crt});
    return {testsupport::readFile(crt), pin.out.substr(0, pin.out.find('\n'))};
}

const Made& first()
{
    static const Made m = makeCertificate("first");
    return m;
}
const Made& second()
{
    static const Made m = makeCertificate("second");
    return m;
}

TEST(DaneText, TheRecordIsTheKeysDigestAndTheHostSitsBelowItsZone)
{
    const ::TlsCert cert(first().pem.c_str(), nullptr);
    EXPECT_EQ(Dane::recordData(cert), "3 1 1 " + first().pin);

    struct Case {
        const char* what;
        std::string host;
        const char* zone;
        const char* expected;
    } cases[] = {
        {"below the apex", "mail.shop.example", "shop.example", "_25._tcp.mail"},
        {"two labels down", "mx.in.shop.example", "shop.example", "_25._tcp.mx.in"},
        {"the apex itself", "shop.example", "shop.example", "_25._tcp"},
        {"another zone", "mail.other.example", "shop.example", ""},
        {"a suffix that is no label", "mail.myshop.example", "shop.example", ""},
        {"zone-file syntax", "mail;x.shop.example", "shop.example", ""},
        {"a line break", "mail\n.shop.example", "shop.example", ""},
        {"an empty label", "mail..shop.example", "shop.example", ""},
        {"a label of 64 bytes", (std::string(64, 'a') + ".shop.example").c_str(), "shop.example", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dane::recordHost(c.host, c.zone), c.expected) << c.what;
}

class DaneRecords : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (10, 'web10', 1, 1)");
        // Signed, served unsigned, a signed zone's unsigned child, and a
        // signed zone the panel does not serve.
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_DNSSEC) VALUES "
             "(20, 'signed.example', 'signed.example', 10, 1, 1), (21, 'plain.example', 'plain.example', 10, 1, 0), "
             "(22, 'child.signed.example', 'child.signed.example', 10, 1, 0), "
             "(23, 'away.example', 'away.example', 10, 0, 1)");
        for (const auto& [id, made] : {std::pair{77u, &first()}, std::pair{78u, &second()}}) {
            auto s = conn->prepare("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS, "
                                   "SSL_CRT) VALUES (:1, 1, 1, 'mx', 2, :2)");
            const uint32_t certId = id;
            s->bindUInt32(&certId);
            s->bindString(made->pem.c_str());
            s->execute();
        }
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_SSLMODE, MS_SSLCERT, MS_HOSTNAME) VALUES "
             "(5, 1, 1, 1, 77, 'mail.signed.example')");
        exec("INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE, SF_FOUND, SF_ENABLED) VALUES "
             "(2, 5, 'DANE', 1, 1)");
    }

    // Runs sync; true when it reported a change.
    bool sync() { return Dane::sync(*conn); }

    // "zone host data" of every TLSA row, one a line.
    std::string records()
    {
        auto s = conn->prepare("SELECT DD_DOMAINID, DD_HOST, DD_DATA1 FROM DOMAINDATA WHERE DD_TYPE=52 ORDER BY DD_ID");
        s->execute();
        std::string out;
        while (DB::Row* row = s->fetchRow())
            out += (out.empty() ? "" : "\n") + std::to_string(row->uint64("DD_DOMAINID")) + " " +
                   row->string("DD_HOST") + " " + row->string("DD_DATA1");
        return out;
    }
};

TEST_P(DaneRecords, TheServedCertificatesRecordFollowsItsHostCertificateAndSwitch)
{
    EXPECT_TRUE(sync());
    EXPECT_EQ(records(), "20 _25._tcp.mail 3 1 1 " + first().pin);
    EXPECT_EQ(text("SELECT SD_INTERNAL FROM SUBDOMAINS WHERE SD_HOST='_25._tcp.mail'"), "1");
    // Nothing changed: nothing written.
    EXPECT_FALSE(sync());

    exec("UPDATE MAILSERVERS SET MS_SSLCERT=78");
    EXPECT_TRUE(sync());
    EXPECT_EQ(records(), "20 _25._tcp.mail 3 1 1 " + second().pin);

    // Zones that get none: served unsigned, an unsigned child of the signed
    // zone (its parent cannot speak for it), not served at all, none.
    for (const char* host : {"mx.plain.example", "mx.child.signed.example", "mx.away.example", "mx.nowhere.test"}) {
        exec(std::string("UPDATE MAILSERVERS SET MS_HOSTNAME='") + host + "'");
        sync();
        EXPECT_EQ(records(), "") << host;
        EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=1"), "0") << host;
    }

    exec("UPDATE MAILSERVERS SET MS_HOSTNAME='signed.example'");
    EXPECT_TRUE(sync());
    EXPECT_EQ(records(), "20 _25._tcp 3 1 1 " + second().pin);
    // DANE off, TLS off, management off: each takes the record away.
    for (const char* off : {"UPDATE SERVICEFEATURES SET SF_ENABLED=0", "UPDATE MAILSERVERS SET MS_SSLMODE=0",
             "UPDATE MAILSERVERS SET MS_MANAGED=0"}) {
        exec(off);
        EXPECT_TRUE(sync()) << off;
        EXPECT_EQ(records(), "") << off;
        exec("UPDATE SERVICEFEATURES SET SF_ENABLED=1");
        exec("UPDATE MAILSERVERS SET MS_SSLMODE=1, MS_MANAGED=1");
        EXPECT_TRUE(sync());
    }
}

TEST_P(DaneRecords, ACustomersOwnHostOfTheNameAndItsRecordsAreLeftAlone)
{
    exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES "
         "(20, '_25._tcp.mail', '_25._tcp.mail', 0)");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES "
         "(20, '_25._tcp.mail', 52, '3 1 1 " + std::string(64, 'a') + "', 0)");
    EXPECT_FALSE(sync());
    EXPECT_EQ(records(), "20 _25._tcp.mail 3 1 1 " + std::string(64, 'a'));
    exec("UPDATE SERVICEFEATURES SET SF_ENABLED=0");
    EXPECT_FALSE(sync());
    EXPECT_EQ(records(), "20 _25._tcp.mail 3 1 1 " + std::string(64, 'a'));
}

QV_ON_BOTH_BACKENDS(DaneRecords);

} // namespace dane_test
