#pragma once
// What the server registry tells the services that run on its servers,
// without including them: each change is a hook that the changes' floor
// installs at start (ServerChange::install), before the first request or
// agent is served. Any thread may read them; a second installation (a test
// program and a panel it starts in-process) swaps them atomically and keeps
// the first alive for readers still holding it.
//
// The hooks run synchronously on the caller's thread, inside its
// transaction where it has one: a server's removal that cannot release its
// name servers from their templates throws and rolls the removal back,
// which a message delivered later on another thread could not do. A hook
// that is called before it was installed throws std::logic_error: a
// program that skipped the installation must not report a removal as done
// that left templates pointing at a gone name server.

#include <cstdint>
#include <functional>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Server;

struct ServerHooks {
    // A forced removal, in its transaction, before the server's row goes:
    // lets go of what still names the server; true when the name servers'
    // configuration changed.
    using Removing = std::function<bool(DB::Connection&, Server&, UserInfo&)>;
    // An agent logged in (its row updated, in the caller's transaction if
    // any): work planned while it was away that can no longer run as planned.
    using LoggedIn = std::function<void(DB::Connection&, uint64_t serverId)>;
    // Sent on the agent's turn after an IP group of the web server `name`
    // changed: the web configuration that lists the group's addresses.
    using IpGroupChanged = std::function<void(Server&, DB::Connection&, const std::string& webServerName)>;

    Removing removing;
    LoggedIn loggedIn;
    IpGroupChanged ipGroupChanged;

    // Installs all three.
    static void install(ServerHooks hooks);
    // The installed hooks; std::logic_error when none were.
    static const ServerHooks& get();
};

} // namespace Objects
