#pragma once
// Mailboxes and forward addresses of hosting contracts.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
class Transaction;
class Statement;
}
class QvServerJobQueue;
class QvcpRequest;
class UserInfo;

namespace Objects {

class Account;
class ContractSends;
class Server;
class SmtpServer;
class ImapServer;

// One e-mail address of a hosting contract (a MAILBOXES row with its
// MAILALIASES and MAILFORWARDS rows): a mailbox with storage or a
// forward-only address, with its spam filter, autoresponder, BCC copies,
// hourly sending limit and the owner's self-service login.
//
// An object belongs to the one request or job that made it and works on
// that caller's connection inside the caller's transaction; it begins and
// commits nothing. Saving only marks the row (MB_STATUS) for the agent of
// its mail server; the caller runs the pending-operation check after its
// commit.
//
// Passwords are kept as SHA512-CRYPT hashes in the form Dovecot's
// passwd-file reads ("{SHA512-CRYPT}$6$..."), encrypted once more for the
// table; older stored forms are still checked but never written.
class Mailbox : public DbObject<Mailbox> {
public:
    // Only the field rules, for the API document.
    explicit Mailbox(DescribeRules);
    // MB_STATUS bits.
    static constexpr int32_t kStatusSynced = 1;
    static constexpr int32_t kStatusError = 2;
    static constexpr int32_t kStatusDeleting = 4;
    static constexpr int32_t kStatusEdit = 8;
    static constexpr int32_t kStatusPolicy = 16;

    // ---- loading; basic_Object::NotFoundException when there is no such
    // address, its contract is deleted, or (with a caller) the caller holds
    // no mail right (2, 7) on its contract.
    // By address (local part, "@", domain; the local part compared in lower
    // case, the domain in its ASCII form), without permission check.
    Mailbox(DB::Connection& db, const std::string& address, const std::string& language);
    uint64_t getId() const { return _id; }
    uint64_t getContractId() const { return _accountId; }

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
    // 0 = none. Writes no status: the answers do. AgentOutbox::send's
    // NotAvailableException (agent gone) reaches the caller; the rows
    // stay pending.
    static void checkPendingOperations(Server& server, DB::Connection& db, uint64_t mailboxId, uint32_t taskId);
    // The mail lock of the contract (0: of every contract of the server
    // whose mail status waits, bit 32 of HC_LOCKED_V3) to its mail
    // server: "QV.mail.editlock" with "subscription" and "locked" (true
    // for a locked or suspended mail status). Called by the server-wide
    // check above. The answer's handler clears the bit.
    static void sendMailLocks(Server& mailServer, DB::Connection& db, uint64_t contractId, uint32_t taskId);
    // checkPendingOperations for each mailbox of the contract.
    static void checkPendingOperationsByAccount(Server& mailServer, DB::Connection& db, uint64_t contractId,
                                                uint32_t taskId);
    // Once the outermost COMMIT of sends' transaction is done: the marked
    // mailboxes of the contract (0: of the whole mail server), once each.
    static void checkPendingAfterCommit(ContractSends& sends, uint64_t mailServerId, uint64_t contractId);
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
    // The addresses of this mailbox's contract that forward to it (its
    // address or one of its aliases), once it is being removed: a
    // forward-only address whose every target is this mailbox is marked
    // for removal as well (it would take mail only to bounce it); the
    // addresses that also forward elsewhere, or keep mail of their own,
    // stay and are named. The addresses are in alphabetical order.
    struct ForwardsHere {
        std::vector<uint64_t> removedIds;
        std::vector<std::string> removed;
        std::vector<std::string> kept;
    };
    ForwardsHere removeForwardsOnlyHere(DB::Connection& db, const UserInfo& actor);
    // Deletes the row once its removal is confirmed and tells the message
    // bus (topic MailboxDeleted).
    static void deleteMailbox(DB::Connection& db, uint64_t mailboxId, uint64_t contractId, const std::string& name,
                              const std::string& domain);
    // Deletes (park false) or parks (park true: the mailbox stays, detached
    // from its host name) the addresses of a contract (subdomain 0) or of a
    // subdomain (contract 0) on managed mail services: marks every row in
    // the caller's transaction (or one of its own) and tells their agents
    // after the outermost COMMIT; an agent that is away gets its rows at
    // its login's pending check. Kind 1: mailboxes only, 2: forward-only
    // addresses only, else both. True when no row matched; false when rows
    // were marked, so that a caller asks again once the answers came.
    static bool deleteBy(DB::Connection& db, uint64_t contractId, uint64_t subdomainId, unsigned int kind, bool park);
    // The daily job: every connected server's pending mailboxes go out
    // again, switching off the autoresponders whose end has passed.
    static void checkAutoresponder(DB::Connection& db);

    // By MB_ID, without permission check.
    Mailbox(DB::Connection& db, uint64_t id, const std::string& language);
    // By MB_ID or by address, through the caller's mail right on the
    // contract; these two also decide whether the caller may change the
    // hourly limit.
    Mailbox(DB::Connection& db, const UserInfo& user, unsigned long id);
    Mailbox(DB::Connection& db, const UserInfo& user, const std::string& address);
    // A new address from a request body; InputException with every field
    // error. Not stored until save.
    Mailbox(const nlohmann::json& body, const std::string& language);
    ~Mailbox() override;

    // ---- input (MailboxInput.cpp): partial change set; InputException
    void edit(const nlohmann::json& changes);

    // ---- saving (MailboxSave.cpp)
    // Validates the whole record against the database and the mail server
    // and writes it (row, aliases, forwards, event log). InputException with
    // every field error, NotFoundException for a domain, host, contract or
    // mail server the caller may not use.
    void save(DB::Connection& db, const UserInfo& user);
    // The owner's new password, stored in passwordForm (hashPassword's
    // answer for it, made before the caller's transaction: the hash is
    // slow) and marked for the agent. InputException for a password the
    // field rule refuses.
    void savePassword(DB::Connection& db, const std::string& password, const std::string& passwordForm);
    // The next storage folder number that no address of the contract uses.
    static int32_t getNextMbFolder(DB::Connection& db, unsigned long contractId);
    // The stored form of a new password: "{SHA512-CRYPT}$6$..." with a fresh
    // salt. std::runtime_error when the crypt library refuses.
    static std::string hashPassword(const std::string& password);

    // ---- outside views (Mailbox.cpp)
    operator nlohmann::json() const override;
    nlohmann::json toJson() const { return static_cast<nlohmann::json>(*this); }
    // Moves the keys a mailbox owner may change ("password", "autoConfig",
    // "greylisting", "spamfilter", "autoreply", "forward") out of the body
    // into the returned object. A body that is no object throws the JSON
    // library's type error.
    static nlohmann::json extractSelfServicePayload(nlohmann::json& body, JsonFlags options);
    // Whether a clear password matches a stored one. Read forms, before and
    // after decryption (with decrypt): "ct:" and the clear text;
    // "{SHA512-CRYPT}" and "{BLF-CRYPT}" hashes; "$1$" with an unsalted MD5
    // digest in lower-case hex, or MD5-crypt; "{CRAM-MD5}" and its hex
    // context; else the clear text itself. Every comparison takes the same
    // time whatever the texts hold. A value that does not decrypt matches
    // nothing.
    static bool checkPassword(const std::string& clear, std::string stored, bool decrypt);
    // The keys of extractSelfServicePayload, with their required flag (bit 1).
    static const std::vector<std::pair<std::string, uint8_t>> _selfServiceWhitelist;

    // ---- small queries
    // Addresses of the contract that are live on the mail server (not new,
    // failed alone or being deleted), as "name@domain".
    static std::vector<std::string> getActiveNamesByAccountId(DB::Connection& db, unsigned long contractId);
    // The managed server of the mailbox's SMTP service; NotFoundException
    // "Mailserver not found" when the service or its server is gone.
    std::shared_ptr<Server> getServer(DB::Connection& db) const;
    // The SMTP and the POP3/IMAP service of that managed server.
    SmtpServer getSmtpServer(DB::Connection& db) const;
    ImapServer getImapServer(DB::Connection& db) const;

    // ---- reading
    std::string getAddress() const { return _name + "@" + _domain; }
    const std::string& getName() const { return _name; }
    const std::string& getDomain() const { return _domain; }
    const std::string& getDescription() const { return _description; }
    bool isMailbox() const { return _mailbox; }
    uint64_t getMailServerId() const { return _mailServerId; }
    uint64_t getAccountId() const { return _accountId; }
    const std::string& getAccountName() const { return _accountName; }
    uint64_t getSubdomainId() const { return _subdomainId; }
    const std::string& getFolder() const { return _folder; }
    int32_t getStatus() const { return _status; }
    // The address before a rename the mail server has not confirmed yet.
    const std::string& getOldAddress() const { return _oldAddress; }
    const std::string& getLoadedName() const { return _loadedName; }
    const std::string& getLoadedDomain() const { return _loadedDomain; }
    // The stored password (MB_PASSWORD) as the table holds it, encrypted.
    const std::string& getStoredPassword() const { return _storedPassword; }
    // The password form the mail server gets: MB_PASSWORD decrypted (a
    // "{SHA512-CRYPT}" hash, or an older stored form), after a save the new
    // one.
    const std::string& getPassword() const { return _passwordForm; }
    // Quota in KiB; 0 for a forward-only address.
    uint64_t getQuotaSize() const { return _quotaSize; }
    int64_t getQuotaMax() const { return _quotaMax; }
    // "imap-pop3", "pop3-imap", "imap-only", "pop3-only" or "disabled".
    std::string getAutoConfig() const { return _autoConfig.empty() ? "disabled" : _autoConfig; }
    bool isSelfService() const { return _selfService; }
    int64_t getPurgeTrash() const { return _purgeTrash; }
    bool isGreylisting() const { return _greylisting; }
    bool isSpamfilterEnabled() const { return _spamEnabled; }
    double getSpamWarnThreshold() const { return _spamWarn; }
    double getSpamRejectThreshold() const { return _spamReject; }
    const std::vector<std::string>& getSpamAllowList() const { return _spamAllow; }
    const std::vector<std::string>& getSpamDenyList() const { return _spamDeny; }
    const std::string& getSpamSubjectPrefix() const { return _subjectPrefix; }
    bool isAutoreplyEnabled() const { return _autoreplyEnabled; }
    const std::string& getAutoreplySubject() const { return _autoreplySubject; }
    const std::string& getAutoreplyText() const { return _autoreplyText; }
    const Date& getAutoreplyEnd() const { return _autoreplyEnd; }
    bool isForwardEnabled() const { return _forwardEnabled; }
    bool isForwardSrs() const { return _forwardSrs; }
    const std::vector<std::string>& getForwardAddresses() const { return _forwardAddresses; }
    const std::string& getBccInbound() const { return _bccInbound; }
    const std::string& getBccOutbound() const { return _bccOutbound; }
    const std::vector<std::string>& getAliases() const { return _aliases; }
    // The address's own hourly limit; 0 with hasLimitPerHour false: the
    // contract's (getHourLimitDefault) applies.
    uint64_t getLimitPerHour() const { return _limitPerHour; }
    bool hasLimitPerHour() const { return _hasLimitPerHour; }
    int64_t getHourLimitDefault() const { return _hourLimitDefault; }
    bool isOutboundLimitEnabled() const { return _outboundLimitEnabled; }
    bool isLimitEditable() const { return _limitEditable; }
    bool isLimitBlocked() const { return _limitBlocked; }

    // ---- setters of the field rules (MailboxInput.cpp); each checks its
    // value and records the field's change name, or an error and false.
    bool name(const std::string& v);
    bool domain(const std::string& v);
    bool description(const std::string& v);
    bool mailbox(bool v) { return flag("mailbox", _mailbox, v); }
    bool password(const std::string& v);
    bool quotaSize(uint64_t v) { return set("quotaSize", {}, _quotaSize, v); }
    bool autoConfig(const std::string& v) { return set("autoConfig", {}, _autoConfig, v); }
    bool selfService(bool v) { return flag("selfService", _selfService, v); }
    bool purgeTrash(int64_t v) { return set("purgeTrash", {}, _purgeTrash, v); }
    bool greylisting(bool v) { return flag("greylisting", _greylisting, v); }
    bool spamfilter_enabled(bool v) { return flag("spamfilter_enabled", _spamEnabled, v); }
    bool spamfilter_warnThreshold(double v)
    {
        return set("spamfilter_warnThreshold", {"spamfilter", "warnThreshold"}, _spamWarn, v);
    }
    bool spamfilter_rejectThreshold(double v)
    {
        return set("spamfilter_rejectThreshold", {"spamfilter", "rejectThreshold"}, _spamReject, v);
    }
    bool spamfilter_allowList(const std::vector<std::string>& v);
    bool spamfilter_denyList(const std::vector<std::string>& v);
    bool autoreply_enabled(bool v) { return flag("autoreply_enabled", _autoreplyEnabled, v); }
    bool autoreply_subject(const std::string& v);
    bool autoreply_text(const std::string& v)
    {
        return set("autoreply_text", {"autoreply", "text"}, _autoreplyText, v);
    }
    bool autoreply_end(const Date& v) { return set("autoreply_end", {"autoreply", "end"}, _autoreplyEnd, v); }
    bool forward_enabled(bool v) { return flag("forward_enabled", _forwardEnabled, v); }
    bool forward_addresses(const std::vector<std::string>& v);
    bool forward_srs(bool v) { return flag("forward_srs", _forwardSrs, v); }
    bool bccInbound(const std::string& v);
    bool bccOutbound(const std::string& v);
    bool aliases(const std::vector<std::string>& v);
    bool limit_perHour(uint64_t v);

private:
    void declare();
    // The mailbox's pending state to its mail server's agent after tx's
    // COMMIT; a mail server that names no managed server is refused
    // (NotFoundException) before anything is kept.
    void sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const;
    bool flag(const char* changeName, bool& member, bool value);
    // The loading constructors' common part: the statement has been bound
    // and executed; no row is NotFoundException for key.
    void loadFirst(DB::Connection& db, DB::Statement& statement, const std::string& key, const UserInfo* user);
    // Whether the caller may set the hourly limits of a contract's
    // addresses: one rule for a new address and a loaded one, by id or by
    // address alike.
    static bool limitEditableBy(const UserInfo& user, uint64_t ownerId, uint64_t contractCustomerId);
    void load(DB::Connection& db, DB::Statement* stmt, DB::Row* first);
    // Save's steps that need the database, in MailboxSave.cpp.
    void resolveDomain(DB::Connection& db, const UserInfo& user, ExtraValues& columns);
    void checkAddressFree(DB::Connection& db);
    void checkForwards();
    void checkForwardLoop(DB::Connection& db);
    void checkQuota(const Account& contract);
    void checkCounts(DB::Connection& db, const Account& contract, uint64_t contractBefore);
    void applyServerFeatures(DB::Connection& db, ExtraValues& columns);
    void writeNew(DB::Connection& db, const UserInfo& user, ExtraValues& columns);
    void writeChange(DB::Connection& db, const UserInfo& user, ExtraValues& columns);
    void syncChildRows(DB::Connection& db, const char* table, const char* idColumn, const char* valueColumn,
                       const char* deleteColumn, const std::vector<std::string>& wanted);

    std::vector<FormRules> _rules;

    // Fields of the rule table.
    std::string _name, _domain, _description, _password, _autoConfig;
    bool _mailbox = false, _selfService = false, _greylisting = false;
    uint64_t _quotaSize = 0;
    int64_t _purgeTrash = 0;
    bool _spamEnabled = false;
    double _spamWarn = 0.0, _spamReject = 0.0;
    std::vector<std::string> _spamAllow, _spamDeny;
    bool _autoreplyEnabled = false;
    std::string _autoreplySubject, _autoreplyText;
    Date _autoreplyEnd{static_cast<time_t*>(nullptr)};
    bool _forwardEnabled = false, _forwardSrs = false;
    std::vector<std::string> _forwardAddresses;
    std::string _bccInbound, _bccOutbound;
    std::vector<std::string> _aliases;
    uint64_t _limitPerHour = 0;

    // Further fields, filled by loading or by save.
    uint64_t _id = 0;
    uint64_t _mailServerId = 0;
    std::string _accountName;
    uint64_t _accountId = 0;
    std::string _folder;
    uint64_t _subdomainId = 0;
    uint64_t _statCount = 0, _statSize = 0;
    Date _statTs{static_cast<time_t*>(nullptr)};
    int32_t _status = 0;
    Date _lastConfigChange{static_cast<time_t*>(nullptr)};
    std::string _oldAddress, _subjectPrefix;
    bool _hasIo = false;
    uint32_t _io = 0;
    std::string _loadedName, _loadedDomain;
    uint64_t _loadedQuotaSize = 0;
    int64_t _quotaMax = -1;
    uint16_t _forwardsLimit = 25;
    bool _outboundLimitEnabled = false, _limitEditable = false;
    int64_t _hourLimitDefault = -1;
    bool _hasLimitPerHour = false;
    bool _limitBlocked = false;
    Date _lastBlocked{static_cast<time_t*>(nullptr)};
    uint64_t _blockedCount = 0;
    std::string _storedPassword, _passwordForm;
};

} // namespace Objects
