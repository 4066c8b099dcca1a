#pragma once
// What a hosting contract's save, removal and pending check do beyond its
// own rows tells several services (Objects/Changes/ContractChange.h),
// which lie above the records and services that ask for it: a plan that
// carries its change down to its contracts, a reseller contract that
// carries it to the contracts below it, a customer whose change its
// contracts' web servers must hear of. They reach it through these hooks,
// which the changes' floor installs at start (ContractChange::install),
// before the first request is served, as the server registry's hooks are
// (Objects/Servers/ServerHooks.h).
//
// The hooks run synchronously on the caller's thread, inside its
// transaction where it has one. A hook called before it was installed
// throws std::logic_error: a program that skipped the installation must
// not report a save as done that stored nothing.

#include <cstdint>
#include <functional>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Account;

struct ContractHooks {
    // ContractChange(contract).save / remove.
    using Change = std::function<void(DB::Connection&, Account&, const UserInfo&)>;
    // ContractChange::checkPendingOperations.
    using Pending =
        std::function<void(DB::Connection&, uint64_t serverId, uint64_t contractId, uint64_t version, uint32_t taskId)>;

    Change save;
    Change remove;
    Pending pending;

    // Installs all three; a second installation (a test program and a
    // panel it starts in-process) swaps them and keeps the first alive for
    // readers still holding it.
    static void install(ContractHooks hooks);
    // The installed hooks; std::logic_error when none were.
    static const ContractHooks& get();
};

} // namespace Objects
