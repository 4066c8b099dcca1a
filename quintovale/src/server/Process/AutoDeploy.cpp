/*
 * Applies a JSON setup document once to a new installation: default values, the admin account and
 * the web servers to be managed. load() checks the 'init' flag in the database, hands the file to
 * run(), then deletes the file and sets the flag. The web settings are not applied at that point;
 * run() keeps them in a process-wide JSON object from which manageWeb() later works. load()
 * therefore has to come before manageWeb() in the same process, otherwise there is nothing to
 * manage.
 */
#include "server/Process/AutoDeploy.h"

#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebServer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

using nlohmann::json;

namespace {

// Created on first call and kept for the life of the process, not in the database. After a restart
// it is an empty object again, and as load() then finds the flag set, it stays empty.
json& remembered()
{
    static json settings = json::object();
    return settings;
}

void warn(const char* text)
{
    Log::log(Log::WARNING, 0, nullptr, 0, text);
}

} // namespace

const json& AutoDeploy::webSettings()
{
    return remembered();
}

void AutoDeploy::manageWeb(DB::Connection& connection)
{
    // json objects iterate in key order.
    for (const auto& [type, settings] : remembered().items()) {
        // The try block sits inside the loop so that a std::runtime_error for one type is logged
        // and the remaining types still get their turn.
        try {
            Objects::Server::Ptr server = Objects::Server::get(connection, std::string("localhost"), "en");
            Objects::WebServer web(connection, *server, type, "en");
            // A server that is already managed keeps its addresses; the "ips" of the document
            // count only when management is first switched on.
            if (web.isManaged()) {
                Log::logf(Log::INFO, 0, nullptr, 0, "AutoDeploy: web server '%s' already managed", type.c_str());
                continue;
            }
            Log::logf(Log::INFO, 0, nullptr, 0, "AutoDeploy: enabling management of web server '%s'", type.c_str());
            web.managed(true);
            if (settings.is_object() && settings.contains("ips")) {
                const json& wanted = settings["ips"];
                std::vector<std::string> selection;
                if (wanted.is_string()) {
                    // A string selects from the addresses the server reports: "*" takes all of
                    // them, any other text only an equal address. A text that matches none leaves
                    // the selection empty.
                    for (const json& ip : web.getOtherIps(connection))
                        if (ip.contains("address") && ip["address"].is_string() &&
                            (wanted == "*" || ip["address"] == wanted))
                            selection.push_back(ip["address"].get<std::string>());
                } else if (wanted.is_array()) {
                    // A list is taken as it stands, without comparison with the reported
                    // addresses. Entries that are not strings are added as their JSON text, so the
                    // number 5 becomes "5".
                    for (const json& ip : wanted)
                        selection.push_back(ip.is_string() ? ip.get<std::string>() : ip.dump());
                }
                // An empty selection is not passed on, so the addresses of the web server stay as
                // they were.
                if (!selection.empty())
                    web.ips(selection);
            }
            // Saving has to come first: updateConfig() is given only server, connection and type,
            // not this changed object.
            web.save(connection, nullptr);
            // The web server is managed from now on: it gets its
            // configuration now, not only at the agent's next report.
            Objects::WebServer::updateConfig(*server, connection, type);
        } catch (const std::runtime_error& e) {
            Log::logf(Log::INFO, 0, nullptr, 0, "Cannot configure web server %s: %s", type.c_str(), e.what());
        }
    }
}

void AutoDeploy::load(DB::Connection& connection)
{
    load(connection, kFile);
}

void AutoDeploy::load(DB::Connection& connection, const std::string& file)
{
    {
        auto st = connection.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='init'");
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            // A NULL value counts as 0, which means the setup has not been done yet. The same
            // holds when the row is missing.
            int32_t value = (*row)["QV_VALUE"] ? row->int32("QV_VALUE") : 0;
            if (value != 0)
                return;
        }
    }
    std::ifstream in(file);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        // Malformed JSON throws out of load(), so the file stays in place, the flag stays unset
        // and the next start tries again. A document that run() merely warns about does not throw
        // and is used up.
        json document = json::parse(text.str());
        run(connection, document);
        if (std::remove(file.c_str()) != 0)
            Log::logf(Log::ERR, 0, nullptr, 0, "AutoDeploy: can't delete %s", file.c_str());
    }
    // The flag is set even when there was no file, so a file put in place later is not read any
    // more.
    connection.exec("UPDATE QUINTOVALE SET QV_VALUE='1' WHERE QV_KEY='init'");
}

// Works through the document in fixed order and stops with a warning at the first structural
// error. Sections handled before that point stay applied: a wrong "services" does not undo
// defaults or admin settings.
void AutoDeploy::run(DB::Connection& connection, json& document)
{
    if (!document.is_object() || !document.contains("version"))
        return warn("AutoDeploy: 'version' not found");
    if (!document["version"].is_number_integer() || document["version"].get<int64_t>() != 1)
        return warn("AutoDeploy: version not supported");
    if (document.contains("include")) {
        const json& inc = document["include"];
        if (!inc.is_object() || !inc.contains("url") || !inc["url"].is_string())
            return warn("AutoDeploy: include/url invalid");
        // The URL is copied because include() merges into the document while still holding a
        // reference to the text, and the merge may replace the "include" member.
        std::string url = inc["url"].get<std::string>();
        // A failed fetch ends the run before anything is written, so an incomplete document is not
        // applied.
        if (!include(document, url))
            return;
    }
    if (Log::wants(Log::DEBUG, 0)) {
        // The log gets a copy without the admin password; erasing it in the document itself would
        // keep configureAdmin() from setting it.
        json shown = document;
        if (shown.contains("admin") && shown["admin"].is_object() && shown["admin"].contains("password"))
            shown["admin"].erase("password");
        Log::log(Log::DEBUG, 0, nullptr, 0, "Running AutoDeploy: " + shown.dump(2));
    }
    if (document.contains("qvdefaults"))
        setQvDefaults(connection, document["qvdefaults"]);
    if (document.contains("admin"))
        configureAdmin(connection, document["admin"]);
    if (document.contains("services")) {
        const json& services = document["services"];
        if (!services.is_object())
            return warn("AutoDeploy: services: not an object");
        if (!services.contains("web"))
            return;
        if (!services["web"].is_object())
            return warn("AutoDeploy: services/web: not an object");
        // Replaces whatever was remembered before, without merging. The content is first looked at
        // in manageWeb().
        remembered() = services["web"];
    }
}

bool AutoDeploy::include(json& document, const std::string& url)
{
    // The fetched document can set the administrator's password: only a
    // server that proves who it is may deliver it.
    if (url.compare(0, 8, "https://") != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "AutoDeploy: include URL must use https: %s", url.c_str());
        return false;
    }
    HttpClient client;
    client.setUrl(url, Http::GET);
    client.setUserAgent("Quintovale 3.3.0");
    client.setContentType("application/json");
    client.setTimeout(10);
    client.sslVerifyPeer(true);
    client.sslVerifyHost(true);
    // A redirect could lead away from the address whose scheme was just checked. With following
    // switched off, a 3xx answer fails the test for status 200.
    client.setFollowRedirect(false);
    HttpResult result;
    try {
        client.execute(&result);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "AutoDeploy: unexpected HTTP status %d: %s", 0, e.what());
        return false;
    }
    if (result.getStatus() != 200) {
        Log::logf(Log::ERR, 0, nullptr, 0, "AutoDeploy: unexpected HTTP status %d: %s", result.getStatus(),
            result.getStatusTxt().c_str());
        return false;
    }
    // Under merge-patch rules the fetched values win, objects merge member by member and null
    // removes a member. Local {"a":1,"b":2} with fetched {"b":null,"c":3} gives {"a":1,"c":3}.
    document.merge_patch(json::parse(result.getBody()));
    return true;
}

// Writes the string entries in one transaction that is committed after the last of them. Entries
// of another type are skipped with a warning and do not hold up the rest.
void AutoDeploy::setQvDefaults(DB::Connection& connection, const json& qvdefaults)
{
    if (!qvdefaults.is_object())
        return warn("AutoDeploy: qvdefaults: not an object");
    DB::Transaction tx(connection);
    {
        for (auto it = qvdefaults.begin(); it != qvdefaults.end(); ++it) {
            if (!it.value().is_string()) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "AutoDeploy: qvdefaults '%s': not a string", it.key().c_str());
                continue;
            }
            const std::string key = it.key();
            const std::string value = it.value().get<std::string>();
            // The inner block ends the SELECT before the writing statement is prepared on the same
            // connection.
            bool exists;
            {
                auto st = connection.prepare("SELECT LD_VALUE FROM QVDEFAULTS WHERE LD_KEY=:1");
                st->bindString(key.c_str());
                st->execute();
                exists = st->fetchRow() != nullptr;
            }
            // Both statements name the value first and the key second, so one pair of bind calls
            // serves either case.
            auto st = connection.prepare(exists ? "UPDATE QVDEFAULTS SET LD_VALUE=:1 WHERE LD_KEY=:2"
                                                : "INSERT INTO QVDEFAULTS (LD_VALUE, LD_KEY) VALUES (:1, :2)");
            st->bindString(value.c_str());
            st->bindString(key.c_str());
            st->execute();
        }
    }
    tx.commit();
}

void AutoDeploy::configureAdmin(DB::Connection& connection, const json& admin)
{
    if (!admin.is_object())
        return warn("AutoDeploy: admin: not an object");
    if (admin.contains("password")) {
        // The text goes into U_PASSWORD unchanged. A value that is not a string makes get() throw,
        // which also keeps load() from setting the flag.
        const std::string password = admin["password"].get<std::string>();
        auto st = connection.prepare("UPDATE USERS SET U_PASSWORD=:1 WHERE U_LOGIN='admin'");
        st->bindString(password.c_str());
        st->execute();
        // Looked at only together with a new password. Setting the expiry to the present moment
        // makes that password count as expired from the start.
        if (admin.contains("change-password") && admin["change-password"].get<bool>()) {
            const DB_TIME now = Date().toDbTime();
            auto exp = connection.prepare("UPDATE USERS SET U_PWEXPIRE=:1 WHERE U_LOGIN='admin'");
            exp->bindDateTime(&now);
            exp->execute();
        }
    }
    if (admin.contains("email")) {
        const std::string email = admin["email"].get<std::string>();
        // The IS NULL condition keeps an address that has already been entered; the update then
        // changes no row and reports nothing.
        auto st = connection.prepare("UPDATE CONTACTS SET CON_EMAIL=:1 WHERE CON_ID=1 AND CON_EMAIL IS NULL");
        st->bindString(email.c_str());
        st->execute();
    }
}
