#include "server/Agents/Cli.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Plans/Onboarding.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Cli {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

void answer(QvcpRequest& request, bool success, const std::string& language, const char* detail = nullptr)
{
    nlohmann::json data{{"success", success}};
    if (detail)
        data["detail"] = I18n::gettext(language, detail);
    request.answer(QvcpPacket(request, data, ".status"));
}

// The confirmation proves control of the panel's own host, so only the
// panel's own agent may bring it (over the internal socket, which only a
// root process can reach) and only for a root command line. An agent of a
// managed server is another host, whatever user it names.
bool fromLocalRoot(QvcpRequest& request, const nlohmann::json& data)
{
    auto& connection = request.getConnection<QvcpConnection>();
    if (connection.getPeerUid() != 0)
        return false;
    try {
        if (Objects::Server::get(request)->getHostId() != "localhost")
            return false;
    } catch (const std::exception&) {
        return false;
    }
    auto it = data.find("username");
    return it != data.end() && it->is_string() && it->get<std::string>() == "root";
}

} // namespace

void addRoutes(QvcpRouter& router)
{
    Onboarding::addRoutes(router);
}

void Onboarding::addRoutes(QvcpRouter& router)
{
    router.addCmd("cli.execute.onboarding", false,
        [](QvcpRequest& r, nlohmann::json& data) { handler(r, data); });
}

void Onboarding::handler(QvcpRequest& request, const nlohmann::json& data)
{
    std::string language = "en";
    if (data.is_object() && data.contains("lang") && data["lang"].is_string())
        language = data["lang"].get<std::string>();
    if (!data.is_object())
        (void)data.at("data"); // the reader's type error
    if (!data.contains("data") || !data["data"].is_object() || !data["data"].contains("params") ||
        (data["data"]["params"].is_array() && data["data"]["params"].size() < 2)) {
        Log::log(Log::ERR, 0, nullptr, 0, "onboarding: no or invalid parameters");
        return;
    }
    const nlohmann::json& params = data["data"]["params"];
    const std::string action = params.at(1).get<std::string>();

    if (!fromLocalRoot(request, data)) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "onboarding: refused a request from %s",
            request.getConnection<QvcpConnection>().getPeerUid() == 0 ? "a non-root user" : "a remote agent");
        answer(request, false, language, "Onboarding is only possible as root on the panel's own host.");
        return;
    }

    DB::Connection conn = DbPool::getConnection();
    Objects::Onboarding::checkOnboarding(conn);
    if (!Objects::Onboarding::getOnboarding()) {
        answer(request, false, language, "Not in onboarding mode.");
        return;
    }
    if (action == "check") {
        WebSession::purgeExpired(conn);
        Stmt st(conn.prepare("SELECT COUNT(*) AS CNT FROM SESSIONS WHERE S_USERTYPE=2 AND S_LOGINTOKEN NOT LIKE "
                             "'%-OK' AND S_FREE=0"));
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row || row->uint64("CNT") == 0)
            answer(request, false, language, "no onboarding session active");
        else
            answer(request, true, language);
        return;
    }
    if (action != "confirm") {
        answer(request, false, language);
        return;
    }
    if (params.size() != 3 || !params[2].is_string()) {
        answer(request, false, language);
        return;
    }
    const std::string code = params[2].get<std::string>();
    WebSession::purgeExpired(conn);
    uint64_t sessionId = 0;
    std::string uuidText;
    {
        Stmt st(conn.prepare("SELECT S_ID, S_UUID FROM SESSIONS WHERE S_USERTYPE=2 AND S_FREE=0 AND S_LOGINTOKEN=:1 "
                             "AND S_UUID IS NOT NULL"));
        st->bindString(code.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            answer(request, false, language, "no session found with that code");
            return;
        }
        sessionId = row->uint64("S_ID");
        uuidText = row->string("S_UUID");
    }
    UUID uuid(uuidText);
    {
        Stmt st(conn.prepare(
            "UPDATE SESSIONS SET S_LOGINTOKEN=S_LOGINTOKEN || '-OK' WHERE S_ID=:1 AND S_USERTYPE=2 AND S_LOGINTOKEN=:2"));
        st->bindUInt64(&sessionId);
        st->bindString(code.c_str());
        st->execute();
    }
    msgBus.send(MessageBusTypes::OnboardingConfirmed, uuid, nlohmann::json());
    answer(request, true, language);
}

} // namespace Cli
