// Covers quintovale/src/server/Objects/Changes/InstallChanges.*: a program
// of its own that never installs the changes' hooks (it does not link
// tests/ServiceHooks.cpp), so that every place where a record or service
// reaches a change is met without one. Each refuses its caller the same
// loud way, at once and on the caller's thread, with the hook's own text:
// none of them may store its rows and only log later that "its agent" is
// away, nor turn the refusal into a warning. Then the one list the panel
// process and the test programs share installs every set.

#include "CustomerFixture.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Changes/InstallChanges.h"
#include "server/Objects/Core/ContractHooks.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/HostHooks.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Servers/ServerHooks.h"
#include "server/Objects/Tls/CertificateHooks.h"
#include "server/Objects/Tls/TlsCert.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace installchanges_test {

namespace {

using json = nlohmann::json;

const char* const kServers = "the services' server hooks were not installed";
const char* const kContracts = "the contracts' change hooks were not installed";
const char* const kHosts = "the hosts' change hook was not installed";
const char* const kCertificates = "the certificates' change hook was not installed";

class WithoutHooks : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'web2')");
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (3, 2, 'apache', 1, 1)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_PATH) VALUES (7, 1, 'site', "
             "2, '/var/www/site')");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (10, 'example.test', "
             "'example.test', 7, 0)");
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS) VALUES (40, 1, 1, "
             "'example.test', 1)");
    }

    // The text of the std::logic_error call throws; what else it did.
    static std::string refusal(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::logic_error& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("another failure: ") + e.what();
        }
        return "<no refusal>";
    }

    TestCaller admin{1, 1, "en"};
};

} // namespace

TEST_P(WithoutHooks, EveryPlaceThatReachesAChangeRefusesAtOnceUntilTheOneListInstallsThem)
{
    struct Site {
        const char* where;
        std::function<void()> call;
        const char* text;
        // A table the call must leave as it was: nothing stored first.
        const char* unchanged;
    };
    const Site sites[] = {
        {"a server's forced removal",
         [&] {
             bool dnsChanged = false;
             Objects::Server::get(*conn, "web2", "en")->remove(*conn, admin, true, dnsChanged);
         },
         kServers, "SELECT COUNT(*) FROM SERVERS WHERE SRV_ID=2"},
        {"an agent's login",
         [&] { Objects::Server::get(*conn, "web2", "en")->connected(*conn, nullptr, json::object()); }, kServers,
         "SELECT COALESCE(SRV_QVVERSION, '') FROM SERVERS WHERE SRV_ID=2"},
        {"an IP group's save",
         [&] { Objects::IpGroup(2, 3, "apache", "g1", false, "en").save(*conn, &admin); }, kServers,
         "SELECT COUNT(*) FROM IPGROUPS"},
        {"a customer's suspension",
         [&] {
             Objects::Customer customer(*conn, 1ul, "en");
             customer.edit(json{{"status", "disabled"}});
             customer.save(*conn, admin);
         },
         kContracts, "SELECT CUST_LOCKED FROM CUSTOMERS WHERE CUST_ID=1"},
        {"a contract's save",
         [&] {
             Objects::Account contract(*conn, 7ul, "en", false);
             contract.save(*conn, admin);
         },
         kContracts, "SELECT COUNT(*) FROM HOSTINGCONTRACTS"},
        {"a contract's removal",
         [&] {
             Objects::Account contract(*conn, 7ul, "en", false);
             contract.remove(*conn, admin);
         },
         kContracts, "SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_DELETED=0"},
        {"a contract's pending check", [&] { Objects::Account::checkPendingOperations(*conn, 2, 7, 0, 0); },
         kContracts, "SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_ID=7"},
        {"a host's save from the floors beneath the changes",
         [&] {
             const Objects::Domain zone(*conn, 10, "en");
             json input{{"host", "shop"}};
             Objects::Subdomain host(zone, input, "en");
             host.save(*conn, admin, true);
         },
         kHosts, "SELECT COUNT(*) FROM SUBDOMAINS"},
        {"a certificate's roll-out", [&] { Objects::TlsCert(*conn, 40, "en").deploy(*conn); }, kCertificates,
         "SELECT COUNT(*) FROM SSLCERTS"},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.where);
        const std::string before = text(site.unchanged);
        EXPECT_EQ(refusal(site.call), site.text);
        EXPECT_EQ(text(site.unchanged), before) << "stored before it was refused";
    }

    Objects::installChanges();
    EXPECT_EQ(refusal([] { Objects::ServerHooks::get(); }), "<no refusal>");
    EXPECT_EQ(refusal([] { Objects::ContractHooks::get(); }), "<no refusal>");
    EXPECT_EQ(refusal([] { Objects::HostHooks::get(); }), "<no refusal>");
    EXPECT_EQ(refusal([] { Objects::CertificateHooks::get(); }), "<no refusal>");
}

// The hooks do not depend on the database.
INSTANTIATE_TEST_SUITE_P(Drivers, WithoutHooks, ::testing::Values(std::string("SQLite")), dbbackend::backendName);

} // namespace installchanges_test
