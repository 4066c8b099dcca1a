#pragma once
// A web site of a hosting contract made with a site-builder extension (one
// row of SBSITES): the host it is published under, the extension
// configuration it was made with, its deploy FTP account and its encrypted
// site configuration, which goes to the extension on every call.
//
// Saves and removals only record the work (SBS_STATUS bits); the pending
// check hands it to the extension and the three answer handlers record
// what came back. Every hand-over is an operation of its own: the row's
// SBS_OPID is raised when work is recorded and when it is sent, the answer
// carries the number it was sent under, and an answer whose number the row
// no longer holds is stale and dropped. So an answer to an older request
// never settles a newer one, whatever order the answers arrive in.
//
// Threads: objects live for one request or job on the caller's thread and
// connection, inside the caller's transaction. The pending check runs
// whole passes under _checkPendingMtx; the answer handlers and the bus
// callbacks take no lock: they act only on the row that still holds their
// operation number.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
}
class EventLoop;
class QvServerJobQueue;
class UserInfo;

namespace Objects {

class Account;

class SiteBuilderSite : public DbObject<SiteBuilderSite> {
public:
    // SBS_STATUS bits.
    enum States : uint8_t {
        OK = 0,
        ERROR = 1,
        SENT = 2,
        CREATING = 4,
        // With CREATING: the deploy FTP account exists, creation need not
        // wait for the agent's report of it.
        FTP_READY = 8,
        UPDATING = 16,
        DELETING = 32,
    };

    // A host name in Unicode form: 3 to 254 characters, two labels or
    // more, the last not all digits (the rule of "domain" and of the
    // resource's path).
    static const char* const kDomainPattern;

    // Only the field rules, for the API document.
    explicit SiteBuilderSite(DescribeRules);
    // The contract's site of that host under the session's right (2, 16)
    // on the contract; NotFoundException otherwise.
    SiteBuilderSite(DB::Connection& db, const Account& account, const std::string& domain, const UserInfo& user);
    // Without a permission check.
    SiteBuilderSite(DB::Connection& db, unsigned long id, const std::string& language);
    SiteBuilderSite(DB::Row* row, const std::string& language);
    // A new site of the contract from a request body; InputException.
    SiteBuilderSite(const nlohmann::json& input, const Account& account, const std::string& language);
    ~SiteBuilderSite() override = default;

    // A change request: it carries "domain" again.
    void edit(const nlohmann::json& changes);
    // Inserts a new site with its deploy FTP account (state CREATING) or
    // writes a changed one (state UPDATING). ObjectExistsException (409)
    // when another site holds the host, also when a save running at the
    // same time took it first.
    void save(DB::Connection& db, const Account& account, UserInfo& user);
    // Marks the site for deletion in the extension (state DELETING).
    void remove(DB::Connection& db);
    operator nlohmann::json() const override;

    bool domain(const std::string& value);

    uint64_t getId() const { return _id; }
    uint64_t getContractId() const { return _contractId; }
    uint64_t getExtensionCfgId() const { return _extensionCfgId; }
    uint64_t getFtpAccountId() const { return _ftpAccountId; }
    uint8_t getStatus() const { return _status; }
    uint32_t getOperation() const { return _operation; }
    const std::string& getDomain() const { return _domain; }
    const nlohmann::json& getSiteConfig() const { return _siteConfig; }
    // The status text the JSON form shows ("Ok", "Error", "Creating",
    // "Updating", "Deleting").
    static const char* statusText(uint8_t status);

    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId);
    static std::vector<SiteBuilderSite> getList(DB::Connection& db, const Account& account, const UserInfo& user);
    // Marks every site of the contract for deletion and wakes the pending
    // check; true only when the contract has no site row at all.
    static bool deleteByAccountId(DB::Connection& db, uint64_t contractId);
    // Keeps the extension's "storage" in the site's configuration.
    static void updateConfigStorage(DB::Connection& db, uint64_t siteId, const nlohmann::json& storage);

    // One pass over the sites with outstanding work (of one server's
    // contracts, or one site, when not 0): each is handed to the extension
    // and marked sent. A sent site is passed over unless force is set.
    // taskId is not used.
    static void checkPendingOperations(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& db,
                                       uint64_t serverId, uint64_t siteId, uint32_t taskId, bool force);
    // The extension's answers to the operation sent under that number.
    static void handleCreatingResponse(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok,
                                       const nlohmann::json& answer);
    static void handleUpdatingResponse(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok,
                                       const nlohmann::json& answer);
    static void handleDeletingResponse(DB::Connection& db, uint64_t siteId, uint32_t operation, bool ok,
                                       const nlohmann::json& answer);

    // Whole passes of checkPendingOperations.
    static std::mutex _checkPendingMtx;

private:
    void declare();
    void load(DB::Row* row);
    void createDeployAccount(DB::Connection& db, const Account& account, UserInfo& user);
    // Gives the row's recorded work a new operation number.
    void newOperation(DB::Connection& db);

    uint64_t _id = 0;
    uint64_t _contractId = 0;
    uint64_t _extensionCfgId = 0;
    uint64_t _ftpAccountId = 0;
    uint32_t _operation = 0;
    nlohmann::json _siteConfig;
    std::string _domain;
    uint8_t _status = OK;
    std::string _statusMsg;
    std::vector<FormRules> _rules;
};

} // namespace Objects
