#pragma once
// The road of a web space through the real programs: the service as root
// with its SQLite database and the panel host's own agent running the
// system's Lua scripts of the source tree for real (no journal), every file
// they write under the private root of a RealService (so a test may start
// Apache and PHP-FPM there and see what the agent configured), and an API
// key of the administrator for a REST client on loopback. A contract with
// web space made through REST reaches the agent, whose Lua scripts make its
// system account (a real Linux user with its home under the root); the
// users the test's contracts made are removed afterwards.
//
// The test program must define QV_LUA_SCRIPT (the main script of the
// source tree) and AGENT_PEER, as the REST road's does.

#include "RealService.h"
#include "Rest/RestAgentService.h"
#include "TestUser.h"

#include <grp.h>
#include <pwd.h>

#include <set>

namespace servicetest {

class WebRoad : public RestAgentService {
protected:
    void SetUp() override
    {
        RestAgentService::SetUp();
        std::string script = QV_LUA_SCRIPT;
        // The service keeps these of its environment for its agent.
        setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
        setenv("QV_LUA_ROOT", svc.root().c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
    }

    void TearDown() override
    {
        if (pidFromFile() > 0 && alive(pidFromFile()))
            stop();
        // The pools the agent started run as the web spaces' users.
        svc.stopStock();
        for (const auto& name : _users)
            EXPECT_TRUE(removeTestUser(name)) << name;
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_ROOT");
        unsetenv("QV_LUA_PORTS");
        RestAgentService::TearDown();
    }

    // A contract or login name no other test run uses at the same time:
    // the stem, this process and a counter (lower-case letters and digits).
    std::string uniqueName(const std::string& stem)
    {
        return stem + std::to_string(::getpid() % 100000) + "n" + std::to_string(++_names);
    }

    // The service with its agent, and the administrator's API key.
    void startPanel()
    {
        start();
        addKey();
    }

    // A customer with its main user; the customer's number.
    std::string makeCustomer(const std::string& number)
    {
        nlohmann::json contact = api("POST", "/contacts",
                                     {{"type", "person"}, {"firstName", "Web"}, {"lastName", number},
                                      {"email", "web@example.org"}, {"countryCode", "DE"}});
        EXPECT_EQ(contact["status"], 201) << contact.dump();
        const std::string contactId = contact["body"]["data"].value("id", "");
        nlohmann::json customer =
            api("POST", "/customers",
                {{"id", number}, {"contact", contactId},
                 {"user", {{"login", uniqueName("u")}, {"password", "Web!Secret42"}, {"contact", contactId}}}});
        EXPECT_EQ(customer["status"], 201) << customer.dump();
        return number;
    }

    // A contract of the customer with web space on the panel's host; its
    // system user (named as the contract) is removed after the test.
    nlohmann::json makeWebContract(const std::string& customer, const std::string& name, int webspace = 100,
                                   const nlohmann::json& extra = nlohmann::json::object())
    {
        _users.insert(name);
        nlohmann::json body{{"name", name}, {"webspace", webspace}, {"webserver", "localhost"}};
        body.update(extra);
        return api("POST", "/customers/" + customer + "/accounts", body);
    }

    // A contract made elsewhere (in the browser) whose system user is
    // removed after the test.
    void removeAfter(const std::string& name) { _users.insert(name); }
    // The users the road made and removes at its end.
    const std::set<std::string>& usersMade() const { return _users; }

    // A contract of the administrator's own customer with web space on
    // the panel's host and the features in `extra` (the administrator then
    // holds their rights on it); its system user is removed after the test.
    nlohmann::json makeOwnWebContract(const std::string& name, const nlohmann::json& extra = nlohmann::json::object())
    {
        _users.insert(name);
        nlohmann::json body{{"name", name}, {"webspace", 100}, {"webserver", "localhost"}};
        body.update(extra);
        return api("POST", "/accounts", body);
    }

    // The contract's web-space root as the panel stores it; empty while
    // the system user is not made.
    std::string webPath(const std::string& contract)
    {
        std::string out = query("SELECT COALESCE(HC_PATH, '') FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'");
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    // The pending work of the contract's system account (AC_STATUS).
    std::string systemAccountStatus(const std::string& contract)
    {
        std::string out = query("SELECT AC_STATUS FROM ACCOUNTS, HOSTINGCONTRACTS WHERE AC_CONTRACTID=HC_ID AND "
                                "AC_TYPE=0 AND HC_NAME='" + contract + "'");
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    // Waits until the agent made the contract's system user and the panel
    // took its answer: nothing pending, the web path set, the user there.
    bool systemAccountMade(const std::string& contract, double seconds = 90)
    {
        return waitFor(
            [&] {
                return systemAccountStatus(contract) == "0" && !webPath(contract).empty() &&
                       ::getpwnam(contract.c_str()) != nullptr;
            },
            seconds);
    }

    // A system user of the panel's programs (the one they run as, with
    // its group), made unless it is there; useradd is tried again while
    // another test holds the user database's lock.
    static void systemUser(const std::string& name)
    {
        std::string out;
        const bool made = testsupport::waitUntil([&] {
            if (::getpwnam(name.c_str()))
                return true;
            out = testsupport::run({"useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", name}).out;
            return ::getpwnam(name.c_str()) != nullptr;
        });
        if (!made)
            throw std::runtime_error("useradd " + name + " failed: " + out);
    }

    // The process that wrote the last log line holding the text (each line
    // begins with "[pid] "); 0 when there is none.
    int logPid(const std::string& text)
    {
        const std::string all = log();
        const size_t at = all.rfind(text);
        if (at == std::string::npos)
            return 0;
        const size_t start = all.rfind('\n', at);
        return std::atoi(all.c_str() + (start == std::string::npos ? 0 : start + 1) + 1);
    }

    // The panel host's own agent away until the object ends: the supervisor
    // is held (so that it does not start the agent again at once) and the
    // agent killed; at the end the supervisor goes on and starts it, and it
    // logs in again. `agent` is the agent's process (see logPid).
    class AgentAway {
    public:
        AgentAway(WebRoad& road, int agent) : _supervisor(road.pidFromFile())
        {
            const size_t from = road.logSize();
            ::kill(_supervisor, SIGSTOP);
            ::kill(agent, SIGKILL);
            _away = road.logLine({"QVCP client '", ") disconnected"}, from);
        }
        ~AgentAway() { ::kill(_supervisor, SIGCONT); }
        AgentAway(const AgentAway&) = delete;
        AgentAway& operator=(const AgentAway&) = delete;
        // Whether the panel saw the agent go.
        bool away() const { return _away; }

    private:
        int _supervisor;
        bool _away = false;
    };

    // The agent's web server listens on free ports in place of 80 and 443
    // (set before startPanel); their numbers.
    std::pair<int, int> moveWebPorts()
    {
        const int plain = testsupport::freePort(), tls = testsupport::freePort();
        setenv("QV_LUA_PORTS", ("80=" + std::to_string(plain) + ",443=" + std::to_string(tls)).c_str(), 1);
        return {plain, tls};
    }

    // curl's status code and body for a path on a host of the test's
    // Apache, resolved to loopback.
    std::pair<std::string, std::string> fetch(const std::string& host, const std::string& urlPath = "/")
    {
        const std::string port = std::to_string(svc.httpPort());
        auto r = testsupport::run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":127.0.0.1",
                                   "-w", "\n%{http_code}", "http://" + host + ":" + port + urlPath});
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    // Debian's own Apache and PHP-FPM under the root, not running, on the
    // ports the agent's scripts write for 80 and 443 (set before
    // startPanel, as moveWebPorts); their numbers. Switching the web
    // server's management on then enables the modules it needs and starts
    // it, as on a stock host. The agent offers loopback (offerLoopback).
    std::pair<int, int> stockWebServer()
    {
        offerLoopback();
        const auto ports = moveWebPorts();
        svc.stockPhpFpm();
        svc.stockApache(ports.first, ports.second);
        return ports;
    }

    // The panel host's agent offers the host's loopback address for web
    // and mail, as a development host does (set before startPanel).
    void offerLoopback() { extraConfig += "offer_loopback = yes\n"; }

    // The web server service of the panel's host as a provider sets it up
    // through REST: once the agent reported Apache with 127.0.0.1 (see
    // offerLoopback), its management is switched on with that address,
    // which the agent's check must take; the panel's IP group "default"
    // then holds it.
    void webServerOfThePanelHost()
    {
        nlohmann::json apache;
        const auto offered = [&] {
            apache = api("GET", "/servers/localhost/web/apache");
            if (apache["status"] != 200)
                return false;
            for (const nlohmann::json& ip : apache["body"]["data"].value("otherIps", nlohmann::json::array()))
                if (ip.value("address", "") == "127.0.0.1" && ip.value("available", false))
                    return true;
            return false;
        };
        ASSERT_TRUE(waitFor(offered)) << apache.dump() << log();
        nlohmann::json managed =
            api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {"127.0.0.1"}}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        nlohmann::json group = api("GET", "/servers/localhost/web/apache/ipgroups/default");
        ASSERT_EQ(group["status"], 200) << group.dump() << log();
        ASSERT_NE(group["body"]["data"]["ips"].dump().find("\"127.0.0.1\""), std::string::npos) << group.dump();
    }

    RealService svc;

private:
    std::set<std::string> _users;
    int _names = 0;
};

} // namespace servicetest
