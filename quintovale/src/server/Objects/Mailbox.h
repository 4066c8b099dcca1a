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

    // The mailboxes and further addresses of a contract.
    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId);
    // Deletes the contract's mailboxes (subdomain 0: all; kind 0: every
    // kind); true when there was none. Sending the deletions to the mail
    // servers is not part of this build: while mailboxes exist it answers
    // false and they stay.
    static bool deleteBy(DB::Connection& db, uint64_t contractId, uint64_t subdomainId, unsigned int kind, bool flag);
    // The mail server takes each of the contract's mailboxes' sending
    // policy again (MB_STATUS 16).
    static void accountPolicyLimitUpdated(DB::Connection& db, uint64_t contractId);
};

} // namespace Objects
