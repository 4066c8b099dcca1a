#include "server/WebApp/AccountSettings.h"

#include "server/Objects/Db/Database.h"
#include "server/Objects/Customers/Sso.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/LogThrottle.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <memory>

using nlohmann::json;

namespace App {

namespace {

// The issuer's form only (Objects::Database::createSsoToken).
const char* const kTokenPattern = "(?s)^[0-9a-f]{64}$";
const char* const kLocalTokenPattern = "(?s)^(.{1,128})?$";

[[noreturn]] void refuse(const char* text)
{
    throw Http::exception(Http::BAD_REQUEST, text);
}

std::string column(DB::Row& row, const char* name)
{
    return row.isNull(name) ? std::string() : std::string(row.string(name));
}

// Anybody can present a token, so an unknown one is logged at most once a
// second, with the number of those that came since the last line.
void logUnknownToken()
{
    static LogThrottle throttle;
    unsigned long more = 0;
    if (!throttle.admit(more))
        return;
    if (more == 0)
        Log::log(Log::ERR, 0, nullptr, 0, "SSO token not found in database");
    else
        Log::logf(Log::ERR, 0, nullptr, 0, "SSO token not found in database (and %lu more since the last line)", more);
}

} // namespace

void DbSso::post(HttpRequest& request)
{
    const std::string token = request.getParam("token", kTokenPattern);
    const std::string localToken = request.getParam("local_token", kLocalTokenPattern);
    const bool second = request.hasParam("request");

    if (!Objects::Database::ssoTokenWellFormed(token))
        refuse("Invalid value for 'token'");
    const time_t now = time(nullptr);

    // Only digests are stored: of the token, so that the table hands out
    // nothing usable, and of the tool's token, which may hold any bytes.
    const std::string tokenDigest = Objects::Database::ssoDigest(token);
    const std::string localDigest = Objects::Sso::digest(localToken);
    uint32_t status = second ? 2 : 1;

    DB::Connection db = DbPool::getConnection();
    json answer = {{"success", true}, {"status", true}};
    std::string origin;
    // Every refusal below rolls back, so that a failed call leaves the row
    // as it was.
    inTransaction(db, [&] {
        std::string sql = "SELECT SSO_ID, SSO_TS, SSO_TOKEN, DBS_ADMINLINK";
        if (second)
            sql += ", DB_LOGIN, DB_PASSWORD, DBS_HOSTNAME, SRV_HOSTNAME";
        sql += " FROM SSO LEFT JOIN DBS ON SSO_OBJECTID=DB_ID LEFT JOIN DBSERVERS ON DB_SERVERID=DBS_ID";
        if (second)
            sql += " LEFT JOIN SERVERS ON DBS_SERVERID=SRV_ID";
        sql += " WHERE SSO_TYPE=1 AND SSO_TOKEN=:1 AND SSO_STATUS=:2";
        if (second)
            sql += " AND SSO_USERTOKEN=:3";
        auto select = db.prepare(sql.c_str());
        select->bindString(tokenDigest.c_str());
        select->bindUInt32(&status);
        if (second)
            select->bindString(localDigest.c_str());
        select->execute();
        DB::Row* row = select->fetchRow();
        // Found by its digest, then compared again in constant time: the
        // database's own comparison makes no promise about its timing.
        if (!row || !Objects::Database::ssoDigestMatches(column(*row, "SSO_TOKEN"), tokenDigest)) {
            logUnknownToken();
            refuse("Invalid token");
        }
        uint64_t id = row->uint64("SSO_ID");
        // The issue time is the row's: nothing the presenter sends can make
        // a token younger.
        if (Date(row->datetime("SSO_TS")).toEpoch() < now - Objects::Database::kSsoLifetime)
            refuse("Invalid token (expired)");

        origin = column(*row, "DBS_ADMINLINK");
        if (origin.size() > 8)
            if (size_t slash = origin.find('/', 8); slash != std::string::npos)
                origin.resize(slash);
        if (origin.empty())
            refuse("Internal error (no admin URL)");

        if (second) {
            answer["username"] = column(*row, "DB_LOGIN");
            answer["password"] = Crypt::decrypt(column(*row, "DB_PASSWORD"));
            answer["hostname"] =
                row->isNull("DBS_HOSTNAME") ? column(*row, "SRV_HOSTNAME") : column(*row, "DBS_HOSTNAME");
            select.reset();
            // Conditional on the stage, so that of two calls racing on a
            // database that does not serialise them, only one gets the login.
            auto gone = db.prepare("DELETE FROM SSO WHERE SSO_ID=:1 AND SSO_STATUS=2");
            gone->bindUInt64(&id);
            gone->execute();
            if (gone->affectedRows() != 1)
                refuse("Invalid token");
        } else {
            select.reset();
            auto bind = db.prepare("UPDATE SSO SET SSO_USERTOKEN=:1, SSO_STATUS=2 WHERE SSO_ID=:2 AND SSO_STATUS=1");
            bind->bindString(localDigest.c_str());
            bind->bindUInt64(&id);
            bind->execute();
            if (bind->affectedRows() != 1)
                refuse("Invalid token");
        }
    });
    HttpResponseJson response(request, answer, Http::OK);
    response.addHeader("Access-Control-Allow-Origin", origin);
    request.answer(response);
}

} // namespace App
