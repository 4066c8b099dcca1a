#pragma once
// A host's save tells several services (Objects/Changes/HostChange.h),
// which lie above the records: the records and services beneath that save
// a host (a zone's records, an application's installation) reach it
// through this hook, which the changes' floor installs at start
// (HostChange::install), as the server registry's hooks are
// (Objects/Servers/ServerHooks.h). It runs synchronously on the caller's
// thread, inside its transaction. Called before it was installed it throws
// std::logic_error: a save must not be reported as done that stored
// nothing.

#include <functional>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Subdomain;

struct HostHooks {
    // HostChange(host).save.
    using Save = std::function<void(DB::Connection&, Subdomain&, UserInfo&, bool internal)>;

    Save save;

    // A second installation (a test program and a panel it starts
    // in-process) swaps it and keeps the first alive for readers still
    // holding it.
    static void install(HostHooks hooks);
    // The installed hook; std::logic_error when none was.
    static const HostHooks& get();
};

} // namespace Objects
