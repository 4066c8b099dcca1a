#include "server/Objects/Changes/ServerChange.h"

#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Servers/ServerHooks.h"
#include "server/Objects/Web/WebServer.h"

#include "libtessel/DB/DB.h"

#include <list>
#include <memory>
#include <vector>

namespace Objects {

namespace {

// Runs inside the removal's transaction: a template that cannot be saved
// without the server's name servers throws, and the server stays.
bool releaseNameServers(DB::Connection& conn, Server& server, UserInfo& user)
{
    const std::string& language = user.getLanguage();
    std::list<DnsTemplate> templates = DnsTemplate::getBySrv(conn, server, language);
    if (templates.empty())
        return false;
    // Every name server row of the server, found or not: software gone from
    // the last report still sits in templates.
    std::vector<uint64_t> nameServers;
    {
        uint64_t serverId = server.getId();
        auto st = conn.prepare("SELECT NS_ID FROM NAMESERVERS WHERE NS_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            nameServers.push_back(row->uint64("NS_ID"));
    }
    for (uint64_t nsId : nameServers) {
        std::unique_ptr<DnsServer> nameServer = DnsServer::getById(conn, static_cast<unsigned long>(nsId), language);
        for (DnsTemplate& t : templates)
            t.removeServer(conn, *nameServer);
    }
    for (DnsTemplate& t : templates)
        t.save(conn, user);
    return true;
}

} // namespace

void ServerChange::install()
{
    ServerHooks hooks;
    hooks.removing = releaseNameServers;
    hooks.loggedIn = [](DB::Connection& conn, uint64_t serverId) {
        Backup::cancelAutomated(conn, serverId, "Client not connected");
    };
    hooks.ipGroupChanged = [](Server& server, DB::Connection& conn, const std::string& webServerName) {
        WebServer::updateConfig(server, conn, webServerName);
    };
    ServerHooks::install(std::move(hooks));
}

} // namespace Objects
