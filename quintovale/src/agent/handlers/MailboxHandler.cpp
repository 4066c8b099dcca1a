#include "agent/handlers/MailboxHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/AgentContext.h"
#include "agent/handlers/support/HandlerUtils.h"
#include "common/Quota.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

// The request with `server` naming the side that is called.
json mailboxSide(const json& data, const char* server)
{
    json copy = data;
    copy["server"] = server;
    return copy;
}

// name + "@" + domain as the log lines show it: a peer's text, cut.
std::string mailboxWho(const std::string& name, const std::string& domain)
{
    return HandlerUtils::shownName(name) + "@" + HandlerUtils::shownName(domain);
}

// The mailbox commands: step 1 on the SMTP side with `server` "postfix",
// step 2 on the POP3/IMAP side with "dovecot" only after step 1
// succeeded; exactly one answer, whose verdict is the last step's.
void mailboxTwoSided(QvcpRequest& request, json& data, const std::string& function)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    const std::string name = data.at("name").get<std::string>();
    const std::string domain = data.at("domain").get<std::string>();
    json answer{{"name", name}, {"domain", domain}};
    const std::string who = mailboxWho(name, domain);
    HandlerUtils::execLua(answer, "QV.smtp." + function + "(" + who + ")", lua, lua["QV"]["smtp"][function],
        {LuaArg::nil(), LuaArg::json(mailboxSide(data, "postfix"))});
    if (answer.value("status", false))
        HandlerUtils::execLua(answer, "QV.popimap." + function + "(" + who + ")", lua, lua["QV"]["popimap"][function],
            {LuaArg::nil(), LuaArg::json(mailboxSide(data, "dovecot"))});
    HandlerUtils::answerPanel(request, answer);
}

// A contract's mail lock: "subscription" (the contract's name, as its
// mailboxes carry it) and "locked"; the scripts check both.
void mailboxEditlock(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json answer{{"subscription", data.is_object() && data.contains("subscription") ? data["subscription"] : json()}};
    const std::string who = answer["subscription"].is_string()
        ? HandlerUtils::shownName(answer["subscription"].get<std::string>())
        : std::string("?");
    HandlerUtils::execLua(answer, "QV.smtp.editlock(" + who + ")", lua, lua["QV"]["smtp"]["editlock"],
        {LuaArg::json(mailboxSide(data, "postfix"))});
    if (answer.value("status", false))
        HandlerUtils::execLua(answer, "QV.popimap.editlock(" + who + ")", lua, lua["QV"]["popimap"]["editlock"],
            {LuaArg::json(mailboxSide(data, "dovecot"))});
    HandlerUtils::answerPanel(request, answer);
}

void mailboxUpdateDomain(QvcpRequest&, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json answer = json::object();
    json request = data;
    if (request.is_object())
        request["server"] = "postfix";
    HandlerUtils::execLua(answer, "QV.mail.updateDomain()", lua, lua["QV"]["smtp"]["updateDomain"],
        {LuaArg::json(request)});
}

// A contract's or folder's name as it may become one component of a path
// below the mail directory: no separator, no "." or "..", no control
// character, a bounded length.
bool mailboxPathName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// The directory the mail services keep their mailboxes in: "/var/mail"
// under the root of the Lua scripts' configuration, so that the report
// reads where the scripts write.
std::string mailboxMailRoot(QvLua::State& lua)
{
    std::string root = "/";
    try {
        root = lua["QV"]["quintovale"]["root"].to<std::string>();
    } catch (const std::exception&) {
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return (root == "/" ? "" : root) + "/var/mail/";
}

void mailboxQuota(QvcpRequest&, json& data)
{
    if (!data.is_array())
        Log::log(Log::WARNING, 0, nullptr, 0, "mailquota.request without array payload");
    QvLua::State& lua = HandlerUtils::workerLua();
    const std::string base = mailboxMailRoot(lua);
    json report = json::array();
    for (const auto& entry : data) {
        const std::string contract = entry.at("contract").get<std::string>();
        const std::string folder = entry.at("folder").get<std::string>();
        if (!mailboxPathName(contract) || !mailboxPathName(folder)) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "mailquota.request: refusing mailbox folder '%s/%s'",
                HandlerUtils::shownName(contract).c_str(), HandlerUtils::shownName(folder).c_str());
            continue;
        }
        int64_t size = 0, count = 0;
        if (!Maildirsize::get(base + contract + "/" + folder + "/maildirsize", size, count))
            continue;
        report.push_back({{"contract", contract}, {"folder", folder}, {"size", size}, {"count", count}});
    }
    if (report.empty())
        return;
    QvcpPacket packet("mailquota.report", report, 1);
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

} // namespace

void MailboxHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.mail.add", true, [](QvcpRequest& r, json& d) { mailboxTwoSided(r, d, "addMailbox"); });
    router.addCmd("QV.mail.edit", true, [](QvcpRequest& r, json& d) { mailboxTwoSided(r, d, "editMailbox"); });
    router.addCmd("QV.mail.delete", true, [](QvcpRequest& r, json& d) { mailboxTwoSided(r, d, "deleteMailbox"); });
    router.addCmd("QV.mail.editlock", true, mailboxEditlock);
    router.addCmd("QV.mail.updateDomain", true, mailboxUpdateDomain);
    router.addCmd("mailquota.request", true, mailboxQuota);
}
