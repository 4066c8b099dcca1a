#pragma once
// Mailboxes as far as the panel server process calls them at start and
// from its timers, and as far as mail clients and mailbox owners reach them
// through the web app. Least form until the mail objects land here:
// nothing to expire; a mailbox can be looked up by address or id, its
// password checked and changed, and its mail services read; the rest fails
// as not part of this build.

#include "common/StandIn.h"

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace DB {
class Connection;
class Statement;
}
class QvServerJobQueue;
class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;
class SmtpServer;
class ImapServer;

class Mailbox {
public:
    // The mailbox or forward of that address (local part, "@", domain),
    // without permission check; basic_Object::NotFoundException when there
    // is none.
    Mailbox(DB::Connection& db, const std::string& address, const std::string& language);
    uint64_t getId() const { return _id; }
    uint64_t getContractId() const { return _contractId; }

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
    // Runs the pending-operation check for each mailbox of the contract,
    // which sends their configuration to the mail server's agent again.
    static void checkPendingOperationsByAccount(Server& mailServer, DB::Connection& db, uint64_t contractId,
                                                uint32_t taskId);
    static void updatePolicyBlockedStatus(DB::Connection&, uint64_t, bool, uint64_t)
    {
        notInBuild("Mailbox::updatePolicyBlockedStatus");
    }

    // Switches off the autoresponders whose end has passed.
    static void checkAutoresponder(DB::Connection&) { notInBuildOnce("Autoresponder expiry (Mailbox)"); }
    // The mailboxes and further addresses of a contract.
    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId);
    // Deletes the contract's mailboxes (subdomain 0: all; kind 0: every
    // kind); true when there was none. Sending the deletions to the mail
    // servers is not part of this build: while mailboxes exist it answers
    // false and they stay.
    static bool deleteBy(DB::Connection& db, uint64_t contractId, uint64_t subdomainId, unsigned int kind, bool flag);
    // The mail server takes each of the contract's mailboxes' sending
    // policy again (bit 16 added to MB_STATUS; the other pending work of a
    // mailbox stays marked).
    static void accountPolicyLimitUpdated(DB::Connection& db, uint64_t contractId);

    // Whether a clear password matches a mailbox's stored one: "ct:" and
    // the clear text, "$1$" MD5-crypt, "{CRAM-MD5}" and the hex context,
    // else the stored text itself. With decrypt the stored value is first
    // decrypted (Crypt); a value that does not decrypt matches nothing.
    static bool checkPassword(const std::string& password, const std::string& stored, bool decrypt);

    // By MB_ID, without permission check; NotFoundException when missing.
    Mailbox(DB::Connection& db, uint64_t id, const std::string& language);
    const std::string& getName() const { return _name; }
    const std::string& getDomain() const { return _domain; }
    uint64_t getMailServerId() const { return _mailServerId; }
    // MB_AUTOCONFIG as text: "imap-pop3", "pop3-imap", "imap-only",
    // "pop3-only", else "disabled".
    std::string getAutoConfig() const;
    // The stored password, still encrypted.
    const std::string& getStoredPassword() const { return _password; }
    // Stores the password (encrypted, in the "ct:" form, so that a password
    // that itself begins with a scheme's prefix is never read as one) and
    // marks the pending edit (bit 8 of MB_STATUS).
    void savePassword(DB::Connection& db, const std::string& password);
    // The managed server of the mailbox's mail service; "Mailserver not
    // found" when the service or server is gone.
    std::shared_ptr<Server> getServer(DB::Connection& db) const;
    // The SMTP and the POP3/IMAP service of that managed server.
    SmtpServer getSmtpServer(DB::Connection& db) const;
    ImapServer getImapServer(DB::Connection& db) const;

    // Moves the keys a mailbox owner may change ("password", "autoConfig",
    // "greylisting", "spamfilter", "autoreply", "forward") out of the body
    // into the returned object.
    static nlohmann::json extractSelfServicePayload(nlohmann::json& body, int flags);
    // The mailbox's JSON view, its field rules and storing them come with
    // the mail objects.
    nlohmann::json toJson() const;
    void edit(const nlohmann::json& changes);
    void save(DB::Connection& db, const UserInfo& actor);

private:
    void load(DB::Connection& db, const char* where, const std::function<void(DB::Statement&)>& bind,
              const std::string& language, const std::string& key);

    uint64_t _id = 0;
    uint64_t _contractId = 0;
    uint64_t _mailServerId = 0;
    std::string _name;
    std::string _domain;
    std::string _password;
    uint32_t _autoConfig = 0;
    uint32_t _status = 0;
};

} // namespace Objects
