#include "server/WebApp/MailEndpoints.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Session/AnonSession.h"
#include "server/WebApp/AccountSettings.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace App {

namespace {

using nlohmann::json;

const char* const kPasswordPattern = "(?s)^(?=.{1,222}$)[[:print:]]*$";
// A hash in the form new passwords are stored in (the slowest one read),
// of a password nobody has: made once per process.
const std::string& timingStandIn()
{
    static const std::string hash =
        Objects::Mailbox::hashPassword(StringUtil::createRandomString(32, "abcdefghijklmnopqrstuvwxyz0123456789"));
    return hash;
}

void answer(HttpRequest& request, Http::Status status, const json& body,
            const std::map<std::string, std::string>* headers = nullptr)
{
    HttpResponseJson response(request, body, status);
    if (headers)
        for (const auto& [name, value] : *headers)
            response.addHeader(name, value);
    request.answer(response);
}

// A peer's URI goes into the debug log cut and escaped, and only when the
// debug level is on.
void logDebug(const HttpRequest& request, const std::string& what)
{
    if (!Log::wants(Log::DEBUG, 0))
        return;
    Log::log(Log::DEBUG, 0, nullptr, 0, StringUtil::hexEscapeNonPrintable(what.substr(0, 256)));
    auto name = Http::methodNames.find(request.getMethod());
    Log::log(Log::DEBUG, 0, nullptr, 0,
        "METHOD: " + (name == Http::methodNames.end() ? std::string("?") : name->second) +
            "; URL: " + StringUtil::hexEscapeNonPrintable(request.getUri().substr(0, 256)));
}

// The change, up to the commit. A wrong current password is the same
// not-found failure as an unknown address, and both count for the peer
// after the transaction is rolled back, so that the count stays. The
// hashes (the current password's check, the new one's) run before the
// transaction with the connection given back: they take tens of
// milliseconds, anyone may ask, and on SQLite the one connection would
// stall every other request meanwhile.
uint64_t change(HttpRequest& request, AuthSession& session, DB::Connection& db)
{
    session.checkIpBlocking(db, AuthSession::IP_LOGIN_FAILED);
    const std::string old = request.getParam("old", kPasswordPattern);
    const std::string fresh = request.getParam("new", kPasswordPattern);
    const std::string address = request.getParam("addr", kMailAddressPattern);
    if (fresh.size() < 5)
        throw Http::exception(Http::BAD_REQUEST, "Password too short (must be at least 5 characters)");

    uint64_t id = 0;
    // The hash runs while another request may have the connection, on a
    // hash thread (anyone may ask, and a request's thread at its own
    // priority would take a core from the readers); the connection is back
    // for whatever follows, also when the hash throws.
    auto unheld = [&db](auto hash) {
        db = DB::Connection();
        try {
            const auto result = Objects::HashedAhead::onHashThread(hash);
            db = DbPool::getConnection();
            return result;
        } catch (...) {
            db = DbPool::getConnection();
            throw;
        }
    };
    try {
        std::string checked;
        {
            std::optional<Objects::Mailbox> found;
            try {
                found.emplace(db, address, session.getLanguage());
            } catch (const basic_Object::NotFoundException&) {
                // An unknown address costs what checking a password costs,
                // so that the time of the answer does not tell either.
                unheld([&] { return Objects::Mailbox::checkPassword(old, timingStandIn(), false); });
                throw;
            }
            checked = found->getStoredPassword();
            id = found->getId();
        }
        if (!unheld([&] { return Objects::Mailbox::checkPassword(old, checked, true); }))
            throw basic_Object::NotFoundException(session.getLanguage(), "Mailbox", address);
        const std::string form = unheld([&] { return Objects::Mailbox::hashPassword(fresh); });
        inTransaction(db, [&] {
            Objects::Mailbox mailbox(db, address, session.getLanguage());
            // A password changed since the check is not the one that was
            // checked.
            if (mailbox.getId() != id || mailbox.getStoredPassword() != checked)
                throw basic_Object::NotFoundException(session.getLanguage(), "Mailbox", address);
            mailbox.savePassword(db, fresh, form);
        });
    } catch (const basic_Object::NotFoundException&) {
        session.logIpAbuse(db, AuthSession::IP_LOGIN_FAILED);
        throw;
    }
    return id;
}

} // namespace

void MailPassword::post(HttpRequest& request)
{
    try {
        if (QvDefaults::getUInt32("mail.api.password.enabled", "1") != 1) {
            Log::log(Log::INFO, 0, nullptr, 0, "E-Mail password API not enabled");
            throw Http::exception(Http::SERVICE_UNAVAILABLE, "E-Mail password API not enabled");
        }
        auto* session = dynamic_cast<AuthSession*>(request.getSession());
        if (!session) {
            session = new AnonSession(request);
            request.setSession(session);
        }
        DB::Connection db = DbPool::getConnection();
        // The mail server learns of the change when the save's commit sends
        // it (its agent connected), else with the agent's next report.
        change(request, *session, db);
        answer(request, Http::OK, json{{"status", true}});
    } catch (const Http::exception& e) {
        logDebug(request, std::string("HttpException: ") + e.what());
        answer(request, e.status(), json{{"status", false}, {"error", e.what()}}, &e.addHeaders());
    } catch (const basic_Object::NotFoundException& e) {
        logDebug(request, std::string("NotFoundException: ") + e.what());
        answer(request, Http::NOT_FOUND, json{{"status", false}, {"error", "Invalid e-mail address and/or password"}});
    } catch (const DB::DBException& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, std::string("Database exception: ") + e.what());
        if (e.sql())
            Log::log(Log::EMERG, 0, nullptr, 0, std::string("SQL: ") + e.sql());
        answer(request, Http::INTERNAL_SERVER_ERROR,
            json{{"status", false}, {"error", "Internal error occurred. Please try again later."}});
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, 0, nullptr, 0,
            "Uncaught exception: " + StringUtil::hexEscapeNonPrintable(std::string(e.what()).substr(0, 256)));
        try {
            request.getConnection<HttpConnection>().setKeepaliveCount(0);
        } catch (const std::exception&) {
            // No connection left to close.
        }
        answer(request, Http::INTERNAL_SERVER_ERROR,
            json{{"status", false}, {"error", "Internal error occurred. Please try again later."}});
    }
}

} // namespace App
