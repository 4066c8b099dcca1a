#pragma once
// The browser application's routes as the panel installs them, over a real
// HTTP server on loopback with the panel database (SQLite and MariaDB)
// behind the pool; the panel fixture's customers and users (see
// WebSessionFixture.h), API keys of its users, and one managed server with
// a mail service, a POP3/IMAP service, a domain with its mail subdomain and
// mailboxes:
//   the local server 1 (mx.example.net), SMTP service 1, POP3/IMAP service 1
//   domain 7 "example.org" of contract 100 (customer 3), subdomain 70 (no
//   host, auto-configuration on)
//   mailbox 1 "info@example.org" (password "mailpass1", mode imap-pop3,
//   web login)

#include "HttpExchange.h"
#include "WebSessionFixture.h"

#include "TestSupport.h"

#include "server/WebApp/App.h"

#include "common/Crypt.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace apptest {

using nlohmann::json;

using Reply = httptest::JsonReply;

class AppRoutes : public websessiontest::WebDb {
protected:
    void SetUp() override
    {
        WebDb::SetUp();
        std::ofstream(dir.file("qv.conf")) << "http_url_prefix = /quintovale\n";
        ASSERT_TRUE(Configuration::load(dir.file("qv.conf"),
            {{"http_url_prefix", "/panel", 1, false}, {"http_proxy_url", "", 1, false}}, false));
        router = std::make_unique<HttpRouter>(nullptr);
        App::addRoutes(*router);
        server->configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router->preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router->completeRoute(r); });
        };
        exec("UPDATE SERVERS SET SRV_HOSTNAME='mx.example.net' WHERE SRV_ID=1");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_CFG_DISCOVERY) VALUES (1, 1, 1, 1)");
        exec("INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_MANAGED) VALUES (1, 1, 1)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES "
             "(100, 'web100', 3, 2, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (7, 'example.org', 100)");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_AUTOCONFIG) VALUES (70, 7, NULL, 1)");
        addMailbox(1, "info", "ct:mailpass1", 1);
    }

    void addMailbox(uint32_t id, const std::string& name, const std::string& password, uint32_t mode,
                    const std::string& domain = "example.org")
    {
        const std::string stored = Crypt::encrypt(password);
        auto s = conn->prepare(
            "INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, "
            "MB_PASSWORD, MB_AUTOCONFIG, MB_WEBLOGIN, MB_TYPE) VALUES (:1, 1, 100, :2, :3, 70, :4, :5, 1, 1)");
        s->bindUInt32(&id);
        s->bindString(name.c_str());
        s->bindString(domain.c_str());
        s->bindString(stored.c_str());
        s->bindUInt32(&mode);
        s->execute();
    }

    void addKey(uint32_t user, const std::string& key, uint32_t crud)
    {
        const std::string stored = Crypt::encrypt(key);
        auto s = conn->prepare(
            "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (:1, 0, 'k', :2, :3)");
        s->bindUInt32(&user);
        s->bindString(stored.c_str());
        s->bindUInt32(&crud);
        s->execute();
    }

    // One request; target below the prefix "/quintovale", headers as
    // complete lines.
    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               std::vector<std::string> headers = {})
    {
        const bool framed = !body.empty() || method == "POST" || method == "PATCH";
        return httptest::exchange(*server, httptest::jsonRequest(method, "/quintovale" + target, "panel.test", headers,
                                               framed ? httptest::bodyHeaders(body) : "", body));
    }

    // A login through /app/login as the browser makes it; the browser keeps
    // the cookie. The session id, empty when refused.
    std::string appLogin(const std::string& login, const std::string& password, websessiontest::Browser& b)
    {
        auto h = b.headers();
        h.push_back("Content-Type: application/json");
        Reply r = call("POST", "/app/login", json{{"login", login}, {"passwd", password}}.dump(), h);
        const std::string cookie = r.headers["set-cookie"];
        if (r.status != 200 || cookie.rfind("id=", 0) != 0) {
            ADD_FAILURE() << "login of " << login << ": " << r.status << " " << r.body;
            return "";
        }
        b.cookie = cookie.substr(3, cookie.find(';') - 3);
        return r.doc.value("id", "");
    }

    // The refusal text of an error answer.
    static std::string detail(const Reply& r)
    {
        if (r.doc.is_object() && r.doc.contains("detail") && r.doc["detail"].is_string())
            return r.doc["detail"];
        return r.doc.is_object() && r.doc.contains("title") && r.doc["title"].is_string() ? r.doc.value("title", "")
                                                                                            : "";
    }

    testsupport::TempDir dir{"qvapp"};
    std::unique_ptr<HttpRouter> router;
};

} // namespace apptest
