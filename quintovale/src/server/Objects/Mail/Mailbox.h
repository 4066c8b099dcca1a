#pragma once
// Mail spool and mailboxes as far as the panel server process calls them at
// start and from its timers, and as far as mail clients and mailbox owners
// reach them through the web app. Least form until the mail objects land
// here: there is no spool yet, so nothing to flush, requeue or expire; a
// mailbox can be looked up by address or id, its password checked and
// changed, and its mail services read; the rest fails as not part of this
// build.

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

class MailSpooler {
public:
    // Queues one flush of the spool on the job queue.
    static void flushAsync(QvServerJobQueue&) { notInBuildOnce("The mail spool (MailSpooler)"); }
    // Mails left in the sending state go back to the queue.
    static void resetWorkingStatus(DB::Connection&) { notInBuildOnce("The mail spool (MailSpooler)"); }
};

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

    // The mailboxes and further addresses of a contract.
    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId);

    // ---- synchronisation with the agent ----
    // MB_STATUS bits: 0 new, exactly 1 in sync (during a removal: the
    // agent confirmed the delete), 2 the last operation failed, 4 removal
    // requested, 8 change to send, 16 the policy daemon's entry to set or
    // remove.
    //
    // Sends each pending row's command (QV.mail.add, .edit, .delete) and
    // its policy packets to the server's agent: mailbox 0 = every pending
    // row of the server's managed mail services, else that one row. Task
    // 0 = none. Writes no status: the answers do. Server::send's
    // NotAvailableException (agent gone) reaches the caller; the rows
    // stay pending.
    static void checkPendingOperations(Server& server, DB::Connection& db, uint64_t mailboxId, uint32_t taskId);
    // checkPendingOperations for each mailbox of the contract.
    static void checkPendingOperationsByAccount(Server& mailServer, DB::Connection& db, uint64_t contractId,
                                                uint32_t taskId);
    // The contract's hourly limit changed: every mailbox of it gets bit 16
    // added (the other pending work of a mailbox stays marked).
    static void accountPolicyLimitUpdated(DB::Connection& db, uint64_t contractId);
    // The policy daemon's verdict on one mailbox: blocked (with the time
    // of the block) or released (with the count of refused mails).
    static void updatePolicyBlockedStatus(DB::Connection& db, uint64_t mailboxId, bool blocked, uint64_t count);
    // The mailbox of the address (local part lower-cased, domain in its
    // ASCII form) whose mail service lies on the managed server; id 0 when
    // there is none. An address without "@" throws std::runtime_error
    // "Invalid e-mail address".
    struct OnServer {
        uint64_t id = 0;
        uint32_t status = 0;
        uint64_t contractId = 0;
        std::string name;
        std::string domain;
    };
    static OnServer findOnServer(DB::Connection& db, uint64_t serverId, const std::string& address);
    // The answers of the server's agent and policy daemon, on job-queue
    // workers with a pooled connection each. Every answer acts only on rows
    // of the mail services of the server whose agent sent it.
    static void handleMailboxAddUpdateStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleMailboxDeleteStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleMailboxEditlockStatus(QvcpRequest& request, nlohmann::json& data);
    static void handlePolicySetStatus(QvcpRequest& request, nlohmann::json& data);
    static void handlePolicyRemoveStatus(QvcpRequest& request, nlohmann::json& data);

    // ---- removal ----
    // Marks this loaded mailbox for deletion (bits 1 and 2 off, 4 and 16
    // on) and writes the event log; the pending-operation check sends the
    // deletion, and the answers remove the row.
    void remove(DB::Connection& db, const UserInfo& actor);
    // Deletes the row once its removal is confirmed and tells the message
    // bus (topic MailboxDeleted).
    static void deleteMailbox(DB::Connection& db, uint64_t mailboxId, uint64_t contractId, const std::string& name,
                              const std::string& domain);
    // Deletes (park false) or parks (park true: the mailbox stays, detached
    // from its host name) the addresses of a contract (subdomain 0) or of a
    // subdomain (contract 0) on managed mail services, and tells their
    // agents at once. Kind 1: mailboxes only, 2: forward-only addresses
    // only, else both. True when no row matched; false once a row was
    // handled or its server's agent is not connected (that row is marked,
    // the rest untouched), so that a caller asks again later.
    static bool deleteBy(DB::Connection& db, uint64_t contractId, uint64_t subdomainId, unsigned int kind, bool park);
    // The daily job: every connected server's pending mailboxes go out
    // again, switching off the autoresponders whose end has passed.
    static void checkAutoresponder(DB::Connection& db);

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
