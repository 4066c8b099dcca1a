#include "server/Objects/News/Notification.h"

#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace Objects {

namespace {

const char* className(Notification::class_t c)
{
    switch (c) {
    case Notification::class_t::server:
        return "server";
    case Notification::class_t::generic:
        break;
    }
    return "generic";
}

} // namespace

Notification::Notification(std::string key, std::string title, class_t cls)
    : _key(std::move(key)), _title(std::move(title)), _class(cls)
{
}

std::list<Notification> Notification::getList(DB::Connection& conn, const UserInfo& user)
{
    std::list<Notification> list;
    if (!user.hasPermission(Rights::SERVER_USE))
        return list;
    const std::string& lang = user.getLanguage();
    for (uint64_t id : SqlParts::visibleServers(conn, user.getCustomerId(), user.getUserId())) {
        Server::Ptr server = Server::get(conn, id, lang);
        if (server->isConnected())
            continue;
        const std::string hostId = server->getHostId();
        Notification n("server/" + hostId + "/notConnected", I18n::gettext(lang, "Quintovale not connected"),
                       class_t::server);
        n.setPath("/servers/edit/" + hostId + "/");
        n.setHint(I18n::gettext(lang, "Server can't be managed"));
        n.setName(hostId);
        list.push_back(std::move(n));
    }
    return list;
}

Notification::operator nlohmann::json() const
{
    nlohmann::json out = {{"key", _key}, {"title", _title}};
    if (!_path.empty())
        out["path"] = _path;
    if (!_hint.empty())
        out["hint"] = _hint;
    if (!_name.empty())
        out["name"] = _name;
    out["class"] = className(_class);
    if (!_ts.empty())
        out["ts"] = _ts.toIso8601();
    return out;
}

} // namespace Objects
