#pragma once
// The web road with what a test of the pictures of sites needs: customers
// with their main user's password and API key, a site made a contract's
// main domain, the settled state of its newest picture, a notice to every
// browser, and the panel rendering on the ports of the test's Apache with
// a short time limit. Pictures go to the service's "shots" folder.

#include "WebRoadFixture.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace screenshotroad {

using namespace servicetest;

class ScreenshotRoad : public WebRoad {
protected:
    static inline const std::string kPassword = "Web!Secret42";

    struct Customer {
        std::string number;
        std::string login;
        std::string key;
    };

    // A customer with its main user and an API key of that user.
    Customer customer(const std::string& number)
    {
        nlohmann::json contact = api("POST", "/contacts",
                           {{"type", "person"}, {"firstName", "Shot"}, {"lastName", number},
                            {"email", "shot@example.org"}, {"countryCode", "DE"}});
        EXPECT_EQ(contact["status"], 201) << contact.dump();
        const std::string contactId = contact["body"]["data"].value("id", "");
        Customer c{number, uniqueName("s"), "shotkey" + number + "shotkeyshotkeyshotkey"};
        nlohmann::json made = api("POST", "/customers",
                        {{"id", number}, {"contact", contactId},
                         {"user", {{"login", c.login}, {"password", kPassword}, {"contact", contactId}}}});
        EXPECT_EQ(made["status"], 201) << made.dump();
        std::string id = query("SELECT U_ID FROM USERS WHERE U_LOGIN='" + c.login + "'");
        addUserApiKey(tmp / "db/panel.db", std::stoull(id), c.key, "shots", 15);
        return c;
    }

    nlohmann::json as(const Customer& c, const std::string& method, const std::string& path, const nlohmann::json& body = nullptr)
    {
        nlohmann::json req = request(method, path, body);
        req["headers"]["Authorization"] = "Bearer " + c.key;
        return browser(req);
    }

    // curl's status, content type and body of a path below the interface.
    struct Raw {
        std::string status, type, body;
    };
    Raw raw(const Customer& c, const std::string& path)
    {
        const std::string file = tmp / "raw.out";
        auto r = testsupport::run({"/usr/bin/curl", "-sk", "-m", "30", "-o", file, "-w", "%{http_code} %{content_type}",
                                   "-H", "Authorization: Bearer " + c.key,
                                   "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path});
        const size_t sp = r.out.find(' ');
        return {r.out.substr(0, sp), sp == std::string::npos ? "" : r.out.substr(sp + 1), testsupport::readFile(file)};
    }

    // A host of the contract serving the file (as the contract's user
    // would upload it) as its index, made the contract's main domain.
    void site(const Customer& c, const std::string& contract, const std::string& host, const std::string& index,
              const std::string& content)
    {
        nlohmann::json zone = api("POST", "/customers/" + c.number + "/domains",
                        {{"account", contract}, {"domain", host},
                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs/" + host}}}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
        const std::string dir = webPath(contract) + "/htdocs/" + host;
        ::mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/" + index) << content;
        ::chmod((dir + "/" + index).c_str(), 0644);
        mainDomain(c, contract, host);
    }

    void mainDomain(const Customer& c, const std::string& contract, const std::string& host)
    {
        nlohmann::json primary = api("PATCH", "/customers/" + c.number + "/accounts/" + contract, {{"primaryDomain", host}});
        ASSERT_TRUE(primary["status"] == 200 || primary["status"] == 204) << primary.dump() << log();
    }

    // The newest screenshot row of the contract's main host: status and
    // message, once it is no longer waiting.
    std::string settled(const std::string& contract, double seconds = 60)
    {
        std::string row;
        waitFor(
            [&] {
                row = query("SELECT S_STATUS, COALESCE(S_MESSAGE, '') FROM SCREENSHOTS, HOSTINGCONTRACTS WHERE "
                            "S_SUBDOMAINID=HC_MAINDOMAIN AND HC_NAME='" + contract + "' ORDER BY S_ID DESC LIMIT 1");
                return !row.empty() && row[0] != '0';
            },
            seconds);
        return row;
    }

    // A notice to every browser through the command line: it reaches each
    // WebSocket after whatever the panel pushed to it before.
    void noticeToAll(const std::string& text)
    {
        run({AGENT_PEER, "socket:" + (tmp / "run/quintovale.sock"), "cli", "--service", "cli", "--exit-on",
             "cli.execute.status", "--timeout", "20", "--send",
             "cli.execute=" + nlohmann::json{{"input", {"notify", text}}, {"timeout", 10}}.dump()});
    }

    // The web server on the host, and the panel rendering on its ports
    // with a short time limit; further settings (a rendering service) as
    // the provider sets them.
    void startWithWebServer(int seconds, std::vector<std::pair<std::string, std::string>> settings = {})
    {
        const auto [plain, tls] = stockWebServer();
        (void)tls;
        // Where the service fixture keeps the pictures.
        _shots = tmp / "shots";
        startPanel();
        settings.emplace_back("webspace.screenshots.httpPort", std::to_string(plain));
        settings.emplace_back("webspace.screenshots.timeout", std::to_string(seconds));
        for (const auto& [key, value] : settings)
            sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('" + key + "', '" + value + "')");
        // The settings are read at start.
        stop();
        start();
        webServerOfThePanelHost();
    }

    std::string _shots;
};


} // namespace screenshotroad
