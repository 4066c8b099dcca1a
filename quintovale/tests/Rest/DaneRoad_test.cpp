// DANE through the real programs: the panel host's name server (Debian's
// BIND) signs a zone and its mail service (Debian's Postfix) serves a
// certificate; the panel publishes the certificate's TLSA record in the
// signed zone only, follows the host name and the switch, and Debian's
// unbound, validating with the zone's trust anchor, lets Postfix's own TLS
// client verify the server by it and refuse a server whose record does not
// match.

#include "MailRoadFixture.h"

#include "ServiceApiKey.h"
#include "StockPackage.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace daneroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class DaneRoad : public MailServicesRoad {
protected:
    void SetUp() override
    {
        MailServicesRoad::SetUp();
        svc.stockNamed();
        svc.ownNamed(svc.path("/secondary"));
        const std::string ports = svc.namedPorts(0) + ",953=" + std::to_string(svc.named(0).controlPort);
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
        startMailDaemons();
        // A resolver must answer on port 53 (resolv.conf names no port):
        // an address of its own in 127/8 keeps it apart from the host's.
        std::random_device random;
        resolverAddress = "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
    }

    // The panel with its host's name server managed, the template "road"
    // (an external secondary beside it), the zone `signedZone` signed with
    // algorithm 13 and `plainZone` unsigned, both with the host "mail" at
    // 127.0.0.1, and the mail services managed.
    void signedZoneAndMailService()
    {
        startPanel();
        const std::string ids = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        ASSERT_FALSE(ids.empty()) << log();
        ASSERT_TRUE(waitFor([&] { return api("GET", "/servers/localhost/dns")["status"] == 200; })) << log();
        json managed = api("PATCH", "/servers/localhost/dns", {{"managed", true}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        json ext = api("POST", "/dns/ext-servers",
            {{"name", "ns2.secondary.test"}, {"ips", json::array({svc.named(1).address})}, {"tsig", {{"enabled", false}}}});
        ASSERT_EQ(ext["status"], 201) << ext.dump() << log();
        json tmpl = api("POST", "/dns/templates",
            {{"name", "road"},
                {"primary", {{"id", "localhost"}, {"name", "ns1.road.test"}, {"ttl", 3600}, {"hidden", false}}},
                {"secondaries", json::array({{{"id", "ns2.secondary.test"}, {"name", "ns2.secondary.test"},
                                    {"ttl", 3600}, {"external", true}}})},
                {"soa", {{"email", "dns.admin@road.test"}, {"refresh", 7200}, {"retry", 900}, {"expire", 1209600},
                            {"negativeTtl", 300}, {"ttl", 3600}}}});
        ASSERT_EQ(tmpl["status"], 201) << tmpl.dump() << log();
        const std::string contract = uniqueName("dane");
        ASSERT_EQ(api("POST", "/accounts", {{"name", contract}})["status"], 201) << log();
        for (const char* zone : {signedZone, plainZone}) {
            json made = api("POST", "/domains", {{"account", contract}, {"domain", zone}, {"dnsTemplate", "road"}});
            ASSERT_EQ(made["status"], 201) << made.dump() << log();
            ASSERT_NO_FATAL_FAILURE(records(zone, json::array()));
        }
        json on = api("PATCH", std::string("/domains/") + signedZone,
            {{"dnssec", {{"enabled", true}, {"addKeys", {13}}}}});
        ASSERT_EQ(on["status"], 204) << on.dump() << log();
        json read = api("GET", std::string("/domains/") + signedZone);
        ASSERT_EQ(read["status"], 200) << read.dump();
        ksk = read["body"]["data"]["dnssec"]["ksk"];
        ASSERT_EQ(ksk.size(), 1u) << read.dump();
        ASSERT_TRUE(waitFor([&] {
            return svc.named(0).dig(signedZone, "SOA", {"+dnssec", "+noall", "+answer"}).find("RRSIG") !=
                std::string::npos;
        }, 60)) << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << log();
        ASSERT_NO_FATAL_FAILURE(manageMailServices({{"hostname", std::string("mail.") + signedZone}}));
    }

    // The zone's records through REST: the host "mail" and the primary's
    // own name at 127.0.0.1, and `more`.
    void records(const std::string& zone, const json& more)
    {
        json rr = json::array({{{"host", "mail"}, {"type", "A"}, {"ttl", 60}, {"address", "127.0.0.1"}},
            {{"host", "ns1"}, {"type", "A"}, {"ttl", 60}, {"address", "127.0.0.1"}}});
        for (const json& r : more)
            rr.push_back(r);
        json patched = api("PATCH", "/domains/" + zone, {{"dns", {{"rr", rr}}}});
        ASSERT_EQ(patched["status"], 204) << patched.dump() << log();
    }

    // A new certificate for the mail host through REST; its id. `pin` gets
    // the TLSA data of its SubjectPublicKeyInfo, as openssl computes it.
    std::string certificate(const std::string& name, std::string& pin)
    {
        const std::string key = svc.path("/" + name + ".key"), crt = svc.path("/" + name + ".crt");
        const testsupport::RunResult made = testsupport::run(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=mail." + std::string(signedZone)});
        EXPECT_EQ(made.status, 0) << made.out;
        const testsupport::RunResult digest = testsupport::run({"/bin/sh", "-c",
            "/usr/bin/openssl x509 -in \"$1\" -noout -pubkey | /usr/bin/openssl pkey -pubin -outform DER | "
            "/usr/bin/openssl dgst -sha256 -hex | sed 's/.*= //'", "sh", crt});
        pin = digest.out.substr(0, digest.out.find('\n'));
        EXPECT_EQ(pin.size(), 64u) << digest.out;
        json cert = api("POST", "/tls/certs",
            {{"cert", testsupport::readFile(crt)}, {"key", testsupport::readFile(key)}, {"comment", name}});
        EXPECT_EQ(cert["status"], 201) << cert.dump() << log();
        const std::string location = cert.value("location", "");
        return location.substr(location.rfind('/') + 1);
    }

    // The mail service's TLSA record as the primary serves it, in lower
    // case ("" when none).
    std::string tlsa(const std::string& host) const
    {
        // dig cuts the data into words; they are joined again.
        std::istringstream words(svc.named(0).dig("_25._tcp." + host, "TLSA"));
        std::string out, word;
        for (int i = 0; words >> word; ++i)
            out += (i > 0 && i < 4 ? " " : "") + word;
        for (char& c : out)
            c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
        return out.empty() ? out : out + "\n";
    }

    // The resolver configuration Postfix reads under the root: unbound's
    // address, and glibc told to pass its validation flag on.
    void resolvConf() const
    {
        std::ofstream(svc.path("/etc/resolv.conf")) << "nameserver " << resolverAddress << "\noptions trust-ad\n";
    }

    // The service's "status:message:in step" once it is `wanted` (taken:
    // "3::1\n") or holds `wanted` (a refusal's text), or after the wait.
    std::string serviceState(const std::string& wanted = "3::1\n")
    {
        std::string state;
        waitFor([&] {
            state = query("SELECT MS_STATUS || ':' || COALESCE(MS_STATUSMSG, '') || ':' || "
                          "(MS_CLIENTVERSION = MS_CONFIGVERSION) FROM MAILSERVERS");
            return state.find(wanted) != std::string::npos;
        }, 90);
        return state;
    }

    // Debian's unbound, from the package's configuration under the root:
    // on resolverAddress port 53, the zone asked of the primary, its key
    // the trust anchor. Ready once it answers.
    void startUnbound()
    {
        namespace fs = std::filesystem;
        const std::string etc = svc.path("/etc/unbound"), lib = svc.path("/var/lib/unbound");
        fs::create_directories(lib);
        fs::create_directories(svc.path("/run"));
        fs::copy(stockpackage::unpacked("unbound") + "/etc/unbound", etc,
            fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::string conf = testsupport::readFile(etc + "/unbound.conf");
        const std::string include = "/etc/unbound/unbound.conf.d/";
        ASSERT_NE(conf.find(include), std::string::npos) << conf;
        conf.replace(conf.find(include), include.size(), etc + "/unbound.conf.d/");
        std::ofstream(etc + "/unbound.conf") << conf;
        // The package's remote control and root anchor, moved under the root.
        fs::remove(etc + "/unbound.conf.d/remote-control.conf");
        std::ofstream(etc + "/unbound.conf.d/root-auto-trust-anchor-file.conf")
            << "server:\n    auto-trust-anchor-file: \"" << lib << "/root.key\"\n";
        fs::copy_file("/usr/share/dns/root.key", lib + "/root.key", fs::copy_options::overwrite_existing);
        testsupport::run({"/bin/chown", "-R", "unbound:unbound", lib});
        const auto& primary = svc.named(0);
        std::ofstream(etc + "/unbound.conf.d/road.conf")
            << "server:\n    interface: " << resolverAddress << "\n    port: 53\n    chroot: \"\"\n"
            << "    directory: \"" << etc << "\"\n    pidfile: \"" << svc.path("/run/unbound.pid") << "\"\n"
            << "    use-syslog: no\n    logfile: \"" << svc.path("/var/log/unbound.log") << "\"\n"
            << "    do-not-query-localhost: no\n    access-control: 127.0.0.0/8 allow\n    val-log-level: 2\n"
            // unbound answers the names of RFC 6761's "test." itself.
            << "    local-zone: \"test.\" nodefault\n"
            << "    trust-anchor: \"" << signedZone << ". DS " << ksk[0]["tag"].get<int>() << " 13 2 "
            << ksk[0]["digest"].get<std::string>() << "\"\n"
            << "stub-zone:\n    name: \"" << signedZone << "\"\n    stub-addr: " << primary.address << "@"
            << primary.port << "\n"
            << "stub-zone:\n    name: \"" << plainZone << "\"\n    stub-addr: " << primary.address << "@"
            << primary.port << "\n";
        std::ofstream(svc.path("/var/log/unbound.log")) << "";
        testsupport::run({"/bin/chown", "unbound", svc.path("/var/log/unbound.log")});
        const testsupport::RunResult check = testsupport::run({"/usr/sbin/unbound-checkconf", etc + "/unbound.conf"});
        ASSERT_EQ(check.status, 0) << check.out;
        const auto ask = [&] {
            return testsupport::run(
                {"/usr/bin/dig", "@" + resolverAddress, "+time=2", "+tries=1", "+dnssec", signedZone, "SOA"}).out;
        };
        svc.startProgram({"/usr/sbin/unbound", "-d", "-c", etc + "/unbound.conf"},
            [&] { return ask().find("status:") != std::string::npos; }, svc.path("/var/log/unbound.log"));
        std::string answer;
        ASSERT_TRUE(waitFor([&] {
            answer = ask();
            return answer.find("status: NOERROR") != std::string::npos && answer.find(" ad;") != std::string::npos;
        }, 30)) << answer << testsupport::readFile(svc.path("/var/log/unbound.log"));
    }

    // Postfix's own TLS client at the DANE level, asking unbound through
    // a resolv.conf bound over the host's in a mount namespace of its own;
    // its report of the session with the mail service on its port.
    std::string fingerDane(const std::string& host)
    {
        const std::string resolv = svc.path("/etc/resolv.conf");
        const std::string script = "mount --make-rprivate / && mount --bind \"$1\" /etc/resolv.conf && "
                                   "MAIL_CONFIG=\"$2\" exec /usr/sbin/posttls-finger -c -l dane -o "
                                   "smtp_dns_support_level=dnssec \"$3\"";
        return testsupport::run({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", script, "sh", resolv,
            svc.path("/etc/postfix"), "[" + host + "]:" + std::to_string(svc.smtpPort())}).out;
    }

    const char* const signedZone = "dane-signed.test";
    const char* const plainZone = "dane-plain.test";
    json ksk;
    std::string resolverAddress;
};

} // namespace

// The record follows what the mail service serves: published in the
// signed zone once DANE is on, signed by the primary, changed with the
// certificate, gone with the switch; a mail host in a zone the panel does
// not sign gets none. Without a validating resolver the agent refuses
// DANE for Postfix's own sending, and says why.
TEST_F(DaneRoad, TheTlsaRecordFollowsTheServedCertificateInTheSignedZoneOnly)
{
    ASSERT_NO_FATAL_FAILURE(signedZoneAndMailService());
    const std::string mailHost = std::string("mail.") + signedZone;
    std::string pin;
    const std::string first = certificate("first", pin);
    json tls = api("PATCH", "/servers/localhost/mail/smtp", {{"tls", {{"enabled", true}, {"certificate", first}}}});
    ASSERT_EQ(tls["status"], 204) << tls.dump() << log();
    EXPECT_EQ(serviceState(), "3::1\n") << log();
    // TLS alone publishes nothing.
    EXPECT_EQ(tlsa(mailHost), "");

    // No resolver answers at the address resolv.conf names.
    resolvConf();
    json dane = api("PATCH", "/servers/localhost/mail/smtp", {{"dane", {{"enabled", true}}}});
    ASSERT_EQ(dane["status"], 409) << dane.dump() << log();
    EXPECT_NE(dane["body"]["detail"].get<std::string>().find("DANE needs a validating DNS resolver"),
        std::string::npos) << dane.dump();
    const std::string refused = serviceState("DANE needs a validating DNS resolver");
    EXPECT_EQ(refused.rfind("4:", 0), 0u) << refused;
    EXPECT_NE(refused.find("gives no validated answers"), std::string::npos) << refused;
    EXPECT_EQ(testsupport::readFile(svc.path("/etc/postfix/main.cf")).find("smtp_tls_security_level = dane"),
        std::string::npos);

    // The record is the inbound half and does not wait for the resolver.
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) != ""; }, 60)) << query("SELECT * FROM DOMAINDATA") << log();
    EXPECT_EQ(tlsa(mailHost), "3 1 1 " + pin + "\n");
    const std::string withSignature =
        svc.named(0).dig("_25._tcp." + mailHost, "TLSA", {"+dnssec", "+noall", "+answer"});
    EXPECT_NE(withSignature.find("RRSIG\tTLSA"), std::string::npos) << withSignature;

    // A new certificate: the record changes with it (the agent still
    // refuses the configuration while DANE stays on).
    std::string secondPin;
    const std::string second = certificate("second", secondPin);
    tls = api("PATCH", "/servers/localhost/mail/smtp", {{"tls", {{"enabled", true}, {"certificate", second}}}});
    ASSERT_EQ(tls["status"], 409) << tls.dump() << log();
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) == "3 1 1 " + secondPin + "\n"; }, 60))
        << tlsa(mailHost) << log();

    // The host name moves to the unsigned zone: the record leaves the
    // signed one, and the unsigned one gets none.
    json moved = api("PATCH", "/servers/localhost/mail/smtp", {{"hostname", std::string("mail.") + plainZone}});
    ASSERT_EQ(moved["status"], 409) << moved.dump() << log();
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) == ""; }, 60)) << tlsa(mailHost) << log();
    EXPECT_EQ(tlsa(std::string("mail.") + plainZone), "");
    EXPECT_EQ(query("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_TYPE=52"), "0\n");

    // Back, and then DANE off: the record goes.
    moved = api("PATCH", "/servers/localhost/mail/smtp", {{"hostname", mailHost}});
    ASSERT_EQ(moved["status"], 409) << moved.dump() << log();
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) != ""; }, 60)) << log();
    dane = api("PATCH", "/servers/localhost/mail/smtp", {{"dane", {{"enabled", false}}}});
    ASSERT_EQ(dane["status"], 204) << dane.dump() << log();
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) == ""; }, 60)) << tlsa(mailHost) << log();
    EXPECT_EQ(serviceState(), "3::1\n") << log();

    // On again, and then the zone is no longer signed: the record goes
    // with the signatures.
    dane = api("PATCH", "/servers/localhost/mail/smtp", {{"dane", {{"enabled", true}}}});
    ASSERT_EQ(dane["status"], 409) << dane.dump() << log();
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) != ""; }, 60)) << log();
    json unsign = api("PATCH", std::string("/domains/") + signedZone, {{"dnssec", {{"enabled", false}}}});
    ASSERT_EQ(unsign["status"], 204) << unsign.dump() << log();
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) == ""; }, 60)) << tlsa(mailHost) << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_TYPE=52"), "0\n");
}

// With unbound validating the signed zone, the agent switches Postfix's
// sending to DANE, and Postfix's TLS client verifies the mail service by
// the panel's record; a host whose record does not match the served
// certificate is refused.
TEST_F(DaneRoad, PostfixVerifiesTheServerByThePublishedRecordAndRefusesAWrongOne)
{
    ASSERT_NO_FATAL_FAILURE(signedZoneAndMailService());
    const std::string mailHost = std::string("mail.") + signedZone;
    std::string pin;
    const std::string cert = certificate("mx", pin);
    ASSERT_NO_FATAL_FAILURE(startUnbound());
    resolvConf();
    json on = api("PATCH", "/servers/localhost/mail/smtp",
        {{"tls", {{"enabled", true}, {"certificate", cert}}}, {"dane", {{"enabled", true}}}});
    ASSERT_EQ(on["status"], 204) << on.dump() << log();
    EXPECT_EQ(serviceState(), "3::1\n") << testsupport::readFile(svc.path("/var/log/unbound.log")) << log();
    // What Postfix itself reads of its configuration, a later line of the
    // same name included.
    const testsupport::RunResult levels = testsupport::run({"/usr/sbin/postconf", "-c", svc.path("/etc/postfix"),
        "-h", "smtp_tls_security_level", "smtp_dns_support_level"});
    EXPECT_EQ(levels.out, "dane\ndnssec\n") << testsupport::readFile(svc.path("/etc/postfix/main.cf"));
    ASSERT_TRUE(waitFor([&] { return tlsa(mailHost) != ""; }, 60)) << log();

    // The client looks for the record of the port it connects to: the
    // service's test port names the product's record by a CNAME, and the
    // host "bad" holds a record of another key.
    const std::string port = std::to_string(svc.smtpPort());
    const std::string other(64, 'a');
    ASSERT_NO_FATAL_FAILURE(records(signedZone, json::array({
        {{"host", "_" + port + "._tcp.mail"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "_25._tcp." + mailHost}},
        {{"host", "bad"}, {"type", "A"}, {"ttl", 60}, {"address", "127.0.0.1"}},
        {{"host", "_" + port + "._tcp.bad"}, {"type", "TLSA"}, {"ttl", 60}, {"usage", 3}, {"selector", 1},
            {"matchingType", 1}, {"key", other}},
    })));
    ASSERT_TRUE(waitFor([&] { return svc.named(0).dig("_" + port + "._tcp.bad." + signedZone, "TLSA") != ""; }, 60))
        << log();

    std::string good;
    ASSERT_TRUE(waitFor([&] {
        good = fingerDane(mailHost);
        return good.find("Verified TLS connection established") != std::string::npos;
    }, 30)) << good << testsupport::readFile(svc.path("/var/log/unbound.log"));

    // The server's greeting may take its time (the client's address is
    // looked up first): asked until a handshake is judged.
    std::string bad;
    EXPECT_TRUE(waitFor([&] {
        bad = fingerDane(std::string("bad.") + signedZone);
        return bad.find("TLS connection established") != std::string::npos ||
            bad.find("verification failed") != std::string::npos;
    }, 60)) << bad;
    EXPECT_EQ(bad.find("Verified TLS connection established"), std::string::npos) << bad;
    EXPECT_TRUE(bad.find("Untrusted TLS connection established") != std::string::npos ||
                bad.find("verification failed") != std::string::npos) << bad;
}

} // namespace daneroad_test
