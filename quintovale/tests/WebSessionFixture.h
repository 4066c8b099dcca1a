#pragma once
// Browser logins and session loads over a real HTTP server on loopback,
// with the panel database behind the pool. The handler runs the login (or
// a session load) and answers what the endpoint would hand to the browser.
//
// Users of the panel fixture that log in here: c200 (4, main user of
// customer 3, which holds the web login), c200staff (5, holds the web
// login), admin (1, administrator), reseller (2, customer 2 has no web
// login), c400 (7, customer 5, given the web login here). Each has a
// contact and the password "secret".

#include "SessionServer.h"

#include "common/Crypt.h"
#include "server/Objects/Users/Otp.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Session/WebSession.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

namespace websessiontest {

using nlohmann::json;
using sessiontest::Answer;

struct Attempt {
    Attempt(std::string l, std::string p, std::optional<json> e = std::nullopt)
        : login(std::move(l)), password(std::move(p)), extra(std::move(e))
    {
    }
    std::string login;
    std::string password;
    std::optional<json> extra;
    std::string language;
    bool authOnly = false;
};

// What a browser keeps between requests.
struct Browser {
    std::string ip = "192.0.2.10";
    std::string agent = "TestBrowser/1.0";
    std::string cookie; // the cookie "id", empty for none
    std::vector<std::string> headers() const
    {
        std::vector<std::string> h{"X-Forwarded-For: " + ip};
        if (!agent.empty())
            h.push_back("User-Agent: " + agent);
        if (!cookie.empty())
            h.push_back("Cookie: id=" + cookie);
        return h;
    }
};

class WebDb : public sessiontest::SessionDb {
protected:
    void SetUp() override
    {
        SessionDb::SetUp();
        WebSession::resetSessionSalt();
        UserInfo::resetFallbackSalt();
        QvDefaults::_defaults.clear();
        Crypt::init(*conn);
        const std::string hash = "{PBKDF2}" + PasswordHash::pbkdf2("secret", {1, 2, 3, 4, 5, 6, 7, 8}, 1000);
        for (uint32_t user : {1u, 2u, 4u, 5u, 7u}) {
            if (user != 1)
                exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_FIRSTNAME, CON_LASTNAME) VALUES (" +
                     std::to_string(100 + user) + ", 1, 'First" + std::to_string(user) + "', 'Last')");
            exec("UPDATE USERS SET U_PASSWORD='" + hash + "', U_CONTACTID=" +
                 std::to_string(user == 1 ? 1 : 100 + user) + " WHERE U_ID=" + std::to_string(user));
        }
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (5, 1, 1, 0)");
    }

    // The login as the endpoint runs it.
    Answer login(const Attempt& a, Browser& b)
    {
        handler = [&](HttpRequest& r) {
            try {
                WebSession s(r, a.login, a.password, a.extra ? &*a.extra : nullptr, a.language, a.authOnly);
                json perms = json::array();
                for (const auto& p : s.getPermissions())
                    perms.push_back({p.first, p.second});
                return json{{"id", s.sessionString()}, {"cookie", s.cookieString()},
                            {"authCookie", s.getAuthCookie()}, {"deviceCookie", s.getDeviceCookie()},
                            {"user", s.getUserId()}, {"type", s.getUserType()}, {"perms", perms},
                            {"crud", s.getCRUD()}, {"session", s.getSessionId()}};
            } catch (const WebSession::AuthRequiredException& e) {
                return json{{"auth", e.getRequest()}};
            }
        };
        Answer out = request("/login", b.headers());
        if (out.status == 200 && out.body.contains("cookie"))
            b.cookie = out.body["cookie"];
        return out;
    }

    // A request of the browser that loads its session.
    Answer load(const std::string& id, const Browser& b, std::vector<std::string> extraHeaders = {})
    {
        handler = [&](HttpRequest& r) {
            WebSession s(r);
            json perms = json::array();
            for (const auto& p : s.getPermissions())
                perms.push_back({p.first, p.second});
            return json{{"user", s.getUserId()}, {"customer", s.getCustomerId()}, {"type", s.getUserType()},
                        {"realUser", s.getRealUserId()}, {"name", s.getUserName()},
                        {"fullName", s.getFullUserName()}, {"realName", s.getRealUserName()},
                        {"perms", perms}, {"crud", s.getCRUD()}, {"expire", s.getExpireSeconds()},
                        {"session", s.getSessionId()}};
        };
        auto h = b.headers();
        h.insert(h.end(), extraHeaders.begin(), extraHeaders.end());
        return request("/x?id=" + id, h);
    }

    // Runs fn in a request of the user's browser session, as the endpoints
    // get it: the first call logs the user in, later ones load the same
    // session. What fn throws is thrown here.
    void inSession(const std::string& user, const std::function<void(WebSession&)>& fn,
                   const std::string& password = "secret")
    {
        OpenSession& open = _open[user];
        if (open.id.empty()) {
            Answer in = login({user, password}, open.browser);
            if (in.status != 200 || !in.body.contains("id"))
                throw std::runtime_error("login of " + user + " failed: " + in.detail);
            open.id = in.body["id"];
        }
        std::exception_ptr failure;
        handler = [&](HttpRequest& r) {
            try {
                WebSession s(r);
                fn(s);
            } catch (...) {
                failure = std::current_exception();
            }
            return json::object();
        };
        Answer a = request("/x?id=" + open.id, open.browser.headers());
        if (failure)
            std::rethrow_exception(failure);
        if (a.status != 200)
            throw std::runtime_error("request of " + user + "'s session failed: " + a.detail);
    }

    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        const char* v = row ? row->string(static_cast<unsigned short>(0)) : nullptr;
        return v ? v : "";
    }

    // Sets a date column of the rows the WHERE names to now minus seconds.
    void backDate(const std::string& table, const std::string& column, const std::string& where, long seconds)
    {
        Date when(time(nullptr) - seconds);
        auto s = conn->prepare(("UPDATE " + table + " SET " + column + "=:1 WHERE " + where).c_str());
        s->bindDateTime(when);
        s->execute();
    }

    static std::string proof(const std::string& challenge, const std::string& cookie)
    {
        auto d = Hash::hash(challenge + "." + cookie, Hash::SHA256);
        return StringUtil::toHex(d.data(), d.size());
    }

    static std::string otpCode(const std::string& secret, long offsetSteps = 0)
    {
        std::vector<unsigned char> key;
        Otp::decodeSecret(secret, Otp::TOTP, key);
        return Otp::calc(key, static_cast<uint32_t>(time(nullptr) / 30 + offsetSteps), 6);
    }

private:
    struct OpenSession {
        Browser browser;
        std::string id;
    };
    std::map<std::string, OpenSession> _open;
};

} // namespace websessiontest
