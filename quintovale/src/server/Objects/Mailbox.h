#pragma once
// Mail spool and mailboxes as far as the panel server process calls them at
// start and from its timers. Least form until the mail objects land here:
// there is no spool and no mailbox yet, so nothing to flush, requeue or
// expire.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace DB {
class Connection;
}
class QvServerJobQueue;
class QvcpRequest;

class MailSpooler {
public:
    // Queues one flush of the spool on the job queue.
    static void flushAsync(QvServerJobQueue&) {}
    // Mails left in the sending state go back to the queue.
    static void resetWorkingStatus(DB::Connection&) {}
};

namespace Objects {

class Server;

class Mailbox {
public:
    // The mailbox or forward of that address; no mailbox can be loaded yet.
    Mailbox(DB::Connection&, const std::string& /*address*/, const std::string& /*language*/)
    {
        notInBuild("Mailbox");
    }
    uint64_t getId() const { return 0; }
    uint64_t getContractId() const { return 0; }

    // The agents' and the policy daemon's answers about mailboxes.
    static void handleMailboxDeleteStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("Mailbox::handleMailboxDeleteStatus");
    }
    static void handleMailboxAddUpdateStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("Mailbox::handleMailboxAddUpdateStatus");
    }
    static void handleMailboxEditlockStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("Mailbox::handleMailboxEditlockStatus");
    }
    static void handlePolicySetStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Mailbox::handlePolicySetStatus"); }
    static void handlePolicyRemoveStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("Mailbox::handlePolicyRemoveStatus");
    }
    // Sends the server's pending mailbox work (mailbox 0: all of them).
    static void checkPendingOperations(Server&, DB::Connection&, uint64_t /*mailboxId*/, uint32_t /*taskId*/)
    {
        notInBuild("Mailbox::checkPendingOperations");
    }
    static void updatePolicyBlockedStatus(DB::Connection&, uint64_t, bool, uint64_t)
    {
        notInBuild("Mailbox::updatePolicyBlockedStatus");
    }

    // Switches off the autoresponders whose end has passed.
    static void checkAutoresponder(DB::Connection&) {}
    // Whether a clear password matches a mailbox's stored one. Mailboxes
    // are not part of this build, so no password matches.
    static bool checkPassword(const std::string& /*password*/, const std::string& /*stored*/, bool /*decrypt*/)
    {
        return false;
    }
};

} // namespace Objects
