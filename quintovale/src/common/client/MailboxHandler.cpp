#include "common/client/MailboxHandler.h"

#include "common/Lua/QvLua.h"
#include "common/client/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

std::string mailboxTextOf(const json& data, const char* key)
{
    if (data.is_object() && data.contains(key) && data[key].is_string()) {
        std::string text = data[key].get<std::string>();
        return text.size() > 128 ? text.substr(0, 128) + "..." : text;
    }
    return "";
}

// Step 1 on the SMTP side with `server` "postfix", step 2 on the POP3/IMAP
// side with "dovecot" only after step 1 succeeded; one answer.
void twoSided(QvcpRequest& request, json& data, const std::string& function, bool withNil, bool answer)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json result = json::object();
    result["name"] = data.is_object() && data.contains("name") ? data["name"] : json();
    result["domain"] = data.is_object() && data.contains("domain") ? data["domain"] : json();
    const std::string who = mailboxTextOf(data, "name") + "@" + mailboxTextOf(data, "domain");
    auto args = [&](const char* server) {
        json copy = data;
        if (copy.is_object())
            copy["server"] = server;
        std::vector<LuaArg> list;
        if (withNil)
            list.push_back(LuaArg::nil());
        list.push_back(LuaArg::json(copy));
        return list;
    };
    HandlerUtils::execLua(
        result, "QV.smtp." + function + "(" + who + ")", lua, lua["QV"]["smtp"][function], args("postfix"));
    if (result.value("status", false) && function != "updateDomain")
        HandlerUtils::execLua(result, "QV.popimap." + function + "(" + who + ")", lua, lua["QV"]["popimap"][function],
            args("dovecot"));
    if (answer)
        HandlerUtils::answerPanel(request, result);
}

} // namespace

void MailboxHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.mail.add", true, [](QvcpRequest& r, json& d) { twoSided(r, d, "addMailbox", true, true); });
    router.addCmd("QV.mail.edit", true, [](QvcpRequest& r, json& d) { twoSided(r, d, "editMailbox", true, true); });
    router.addCmd("QV.mail.delete", true, [](QvcpRequest& r, json& d) { twoSided(r, d, "deleteMailbox", true, true); });
    router.addCmd("QV.mail.editlock", true, [](QvcpRequest& r, json& d) { twoSided(r, d, "editlock", false, true); });
    router.addCmd(
        "QV.mail.updateDomain", true, [](QvcpRequest& r, json& d) { twoSided(r, d, "updateDomain", false, false); });
    HandlerUtils::addNotBuilt(router, "mailquota.request", true);
}
