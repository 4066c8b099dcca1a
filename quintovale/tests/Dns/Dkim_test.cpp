// The DKIM records of mail hosts on both backends, and the DKIM settings a
// mail server's agent receives over a live connection. A writer's answer
// says whether it changed the zone, and the cases read the rows it left.

#include "../Objects/DocumentMembers.h"
#include "CustomerFixture.h"
#include "TestSupport.h"

#include "server/Dns/Dkim.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dkim_test {

using testsupport::thrown;

// One RSA and one EC key for the whole file: making keys is not under test.
const std::string& rsaPem()
{
    static const std::string pem = Dkim::newKey();
    return pem;
}
const std::string& ecPem()
{
    static const std::string pem = TlsKey::generate("ec-prime256v1")->pem();
    return pem;
}

// The public key as the system's openssl tool writes it, in Base64.
std::string opensslSpki(const std::string& pem)
{
    testsupport::RunResult r = testsupport::run({"openssl", "pkey", "-pubout", "-outform", "DER"}, pem);
    EXPECT_EQ(r.status, 0);
    return Base64::encode(r.out);
}

class DkimRecords : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (10, 'web10', 1, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (20, "
             "'xn--mller-kva.example', 'm\xc3\xbcller.example', 10, 1)");
        shop.zoneId = 20;
        shop.zoneName = "xn--mller-kva.example";
        shop.zoneNameIdn = "m\xc3\xbcller.example";
        shop.templateId = 1;
        shop.host = "xn--lden-gra";
        shop.hostIdn = "l\xc3\xa4" "den";
        shop.dkim = true;
        shop.selector = "s1";
        shop.key = rsaPem();
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        PanelDb::TearDown();
    }

    // (SD_INTERNAL, TXT text, DD_STATUS) of a name of zone 20, "<none>"
    // where missing.
    std::tuple<std::string, std::string, std::string> name(const std::string& host)
    {
        return {text("SELECT SD_INTERNAL FROM SUBDOMAINS WHERE SD_DOMAINID=20 AND SD_HOST='" + host + "'"),
                text("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_DOMAINID=20 AND DD_TYPE=16 AND DD_HOST='" + host + "'"),
                text("SELECT DD_STATUS FROM DOMAINDATA WHERE DD_DOMAINID=20 AND DD_TYPE=16 AND DD_HOST='" + host +
                     "'")};
    }
    uint64_t rows() { return number("SELECT COUNT(*) FROM DOMAINDATA") + number("SELECT COUNT(*) FROM SUBDOMAINS"); }

    Dkim::Host shop;
};

TEST_P(DkimRecords, EnablePublishesThePublicKeyOnAnInternalHost)
{
    EXPECT_TRUE(Dkim::enable(*conn, shop, true));
    const std::string host = "s1._domainkey.xn--lden-gra";
    EXPECT_EQ(name(host), std::make_tuple(std::string("1"), "v=DKIM1; k=rsa; p=" + opensslSpki(rsaPem()),
                                          std::string("1")));
    EXPECT_EQ(text("SELECT SD_HOST_IDN FROM SUBDOMAINS WHERE SD_HOST='" + host + "'"),
              "s1._domainkey.l\xc3\xa4" "den");
    // Nothing of the private key is in the zone.
    EXPECT_EQ(text("SELECT DD_DATA1 FROM DOMAINDATA").find("PRIVATE"), std::string::npos);

    // Unchanged: nothing written, no change reported.
    const uint64_t before = rows();
    EXPECT_FALSE(Dkim::enable(*conn, shop, true));
    EXPECT_EQ(rows(), before);

    // At the zone apex the name stands alone; an EC key says so.
    Dkim::Host apex = shop;
    apex.host = apex.hostIdn = "";
    apex.key = ecPem();
    EXPECT_TRUE(Dkim::enable(*conn, apex, true));
    EXPECT_EQ(std::get<1>(name("s1._domainkey")), "v=DKIM1; k=ec; p=" + opensslSpki(ecPem()));
}

TEST_P(DkimRecords, TheTestFlagRewritesTheRecordAsChanged)
{
    ASSERT_TRUE(Dkim::enable(*conn, shop, true));
    shop.test = true;
    testsupport::CaptureChannel log(Log::DEBUG);
    EXPECT_TRUE(Dkim::enable(*conn, shop, true));
    EXPECT_EQ(name("s1._domainkey.xn--lden-gra"),
              std::make_tuple(std::string("1"), "v=DKIM1; k=rsa; t=y; p=" + opensslSpki(rsaPem()), std::string("2")));
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA"), 1u);
    bool said = false;
    for (const auto& [level, line] : log.got) {
        said |= level == Log::INFO && line == "Updating DKIM record 's1._domainkey.xn--lden-gra.m\xc3\xbcller.example'";
        EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
    }
    EXPECT_TRUE(said);
}

// A host row left without its record is what the name was reserved for:
// the record is put back, not reported as published while missing.
TEST_P(DkimRecords, AnInternalHostWithoutItsRecordGetsIt)
{
    exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (20, "
         "'s1._domainkey.xn--lden-gra', 's1._domainkey.l\xc3\xa4" "den', 1)");
    EXPECT_TRUE(Dkim::enable(*conn, shop, true));
    EXPECT_EQ(name("s1._domainkey.xn--lden-gra"),
              std::make_tuple(std::string("1"), "v=DKIM1; k=rsa; p=" + opensslSpki(rsaPem()), std::string("1")));
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='s1._domainkey.xn--lden-gra'"), 1u);
}

TEST_P(DkimRecords, NoSigningOrNoTemplateWritesNothingButDisableStillRemoves)
{
    ASSERT_TRUE(Dkim::enable(*conn, shop, true));
    const uint64_t before = rows();
    Dkim::Host unserved = shop;
    unserved.templateId = 0;
    unserved.test = true;
    EXPECT_FALSE(Dkim::enable(*conn, shop, false));
    EXPECT_FALSE(Dkim::enable(*conn, unserved, true));
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(Dkim::disable(*conn, unserved, ""));
    EXPECT_EQ(name("s1._domainkey.xn--lden-gra"),
              std::make_tuple(std::string("<none>"), std::string("<none>"), std::string("<none>")));
    EXPECT_FALSE(Dkim::disable(*conn, unserved, ""));
}

TEST_P(DkimRecords, ANewSelectorMovesTheRecord)
{
    ASSERT_TRUE(Dkim::enable(*conn, shop, true));
    shop.selector = "s2";
    EXPECT_TRUE(Dkim::disable(*conn, shop, "s1"));
    EXPECT_TRUE(Dkim::enable(*conn, shop, true));
    EXPECT_EQ(std::get<0>(name("s1._domainkey.xn--lden-gra")), "<none>");
    EXPECT_EQ(std::get<1>(name("s1._domainkey.xn--lden-gra")), "<none>");
    EXPECT_EQ(std::get<0>(name("s2._domainkey.xn--lden-gra")), "1");
    EXPECT_EQ(std::get<2>(name("s2._domainkey.xn--lden-gra")), "1");
}

TEST_P(DkimRecords, AUsersHostOfTheNameIsLeftAlone)
{
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (40, 20, "
         "'s1._domainkey.xn--lden-gra', 's1._domainkey.l\xc3\xa4" "den')");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (20, "
         "'s1._domainkey.xn--lden-gra', 16, 'v=DKIM1; p=users', 1)");
    testsupport::CaptureChannel log(Log::DEBUG);
    EXPECT_FALSE(Dkim::enable(*conn, shop, true));
    bool said = false;
    for (const auto& [level, line] : log.got)
        said |= level == Log::INFO && line == "DKIM: another TXT RR already exists for this domain (SD_ID=40)";
    EXPECT_TRUE(said);
    EXPECT_FALSE(Dkim::disable(*conn, shop, ""));
    EXPECT_EQ(name("s1._domainkey.xn--lden-gra"),
              std::make_tuple(std::string("0"), std::string("v=DKIM1; p=users"), std::string("1")));
}

TEST_P(DkimRecords, WhatIsNoKeyOrNoNameWritesNothing)
{
    struct Case {
        const char* what;
        std::function<void(Dkim::Host&)> spoil;
        std::string error;
    } cases[] = {
        {"no key", [](Dkim::Host& h) { h.key.clear(); }, "key import failed"},
        {"no PEM", [](Dkim::Host& h) { h.key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; },
         "key import failed"},
        {"public key only", [](Dkim::Host& h) { h.key = TlsKey::loadString(rsaPem().data(), rsaPem().size(), nullptr)->pemPublic(); },
         "key import failed"},
        {"line feed in the selector", [](Dkim::Host& h) { h.selector = "s1\n@ IN A 192.0.2.1"; },
         "Invalid DKIM record name"},
        {"blank in the selector", [](Dkim::Host& h) { h.selector = "s 1"; }, "Invalid DKIM record name"},
        {"zone-file syntax in the host", [](Dkim::Host& h) { h.host = "shop;"; }, "Invalid DKIM record name"},
        {"path in the host", [](Dkim::Host& h) { h.host = "../shop"; }, "Invalid DKIM record name"},
        {"label too long", [](Dkim::Host& h) { h.selector = std::string(64, 's'); }, "Invalid DKIM record name"},
        {"empty label", [](Dkim::Host& h) { h.host = "a..b"; }, "Invalid DKIM record name"},
    };
    for (const Case& c : cases) {
        Dkim::Host h = shop;
        c.spoil(h);
        EXPECT_EQ(thrown([&] { Dkim::enable(*conn, h, true); }).rfind(c.error, 0), 0u) << c.what;
        EXPECT_EQ(rows(), 0u) << c.what;
    }
    Dkim::Host longest = shop;
    longest.selector = std::string(63, 's');
    EXPECT_TRUE(Dkim::enable(*conn, longest, true));
}

TEST_P(DkimRecords, TheHostOfASubdomainIsReadFromIt)
{
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_DKIM, SD_DKIM_SELECTOR) VALUES (30, 20, "
         "'xn--lden-gra', 'l\xc3\xa4" "den', 3, 'sel')");
    Objects::Domain zone(*conn, 20, "en");
    Objects::Subdomain sub(*conn, zone, "xn--lden-gra", "en");
    const Dkim::Host h = Dkim::Host::of(sub);
    EXPECT_EQ(h.zoneId, 20u);
    EXPECT_EQ(h.zoneName, "xn--mller-kva.example");
    EXPECT_EQ(h.zoneNameIdn, "m\xc3\xbcller.example");
    EXPECT_EQ(h.templateId, 1u);
    EXPECT_EQ(h.host, "xn--lden-gra");
    EXPECT_EQ(h.hostIdn, "l\xc3\xa4" "den");
    EXPECT_TRUE(h.dkim);
    EXPECT_TRUE(h.test);
    EXPECT_EQ(h.selector, "sel");
}

// The mail server's own DKIM feature decides: off, the host's key is not
// even read; on, it is (and a host without a key fails before anything is
// written).
TEST_P(DkimRecords, TheMailServersDkimFeatureDecides)
{
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'mail1', 1)");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE) VALUES (50, 2, 1, 1, 0)");
    exec("INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE, SF_FOUND, SF_ENABLED, SF_SOFTWARE) "
         "VALUES (2, 50, 'DKIM', 1, 0, 'OpenDKIM')");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_DKIM, SD_MAILSERVERID) VALUES (30, 20, "
         "'shop', 'shop', 1, 50)");
    Objects::Domain zone(*conn, 20, "en");
    Objects::Subdomain sub(*conn, zone, "shop", "en");
    {
        Objects::SmtpServer off(*conn, 2, "en");
        EXPECT_FALSE(Dkim::enable(*conn, sub, off));
    }
    exec("UPDATE SERVICEFEATURES SET SF_ENABLED=1");
    Objects::SmtpServer on(*conn, 2, "en");
    EXPECT_EQ(thrown([&] { Dkim::enable(*conn, sub, on); }).rfind("key import failed", 0), 0u);
    EXPECT_EQ(rows(), 1u);
}

TEST_P(DkimRecords, TheMailServerGetsTheDomainSelectorAndKey)
{
    EXPECT_EQ(Dkim::configBody(shop), nlohmann::json({{"domain", "xn--lden-gra.xn--mller-kva.example"},
                                                      {"dkim", true},
                                                      {"selector", "s1"},
                                                      {"key", rsaPem()}}));
    Dkim::Host off = shop;
    off.dkim = false;
    off.host.clear();
    EXPECT_EQ(Dkim::configBody(off), nlohmann::json({{"domain", "xn--mller-kva.example"}, {"dkim", false}}));

    auto server = Objects::Server::get(*conn, 1, "en");
    EXPECT_FALSE(Dkim::updateConfig(shop, *server));

    qvcptest::LiveConnection agent;
    server->connected(*conn, agent.conn, nlohmann::json::object());
    EXPECT_TRUE(Dkim::updateConfig(off, *server));
    EXPECT_TRUE(Dkim::updateConfig(shop, *server));
    std::vector<nlohmann::json> got;
    for (const auto& p : agent.answers(2, testsupport::kWaitSeconds)) {
        EXPECT_EQ(p.cmd, "QV.dkim.update");
        got.push_back(nlohmann::json::parse(p.data));
    }
    Objects::Server::disconnect(agent.conn);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Dkim::configBody(off));
    EXPECT_EQ(got[1], Dkim::configBody(shop));
    // Every member is one the agent reads, and it reads no other.
    documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.dkim.update", got);

    Dkim::Host hostile = shop;
    hostile.selector = "s1\nx";
    EXPECT_EQ(thrown([&] { Dkim::configBody(hostile); }), "Invalid DKIM record name");
}

QV_ON_BOTH_BACKENDS(DkimRecords);

} // namespace dkim_test
