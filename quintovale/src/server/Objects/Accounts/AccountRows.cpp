// The contract's own rows: the checks against its reseller contract, the
// row with its coded columns, the servers chosen at the top of the tree
// and handed down, its backup plans, rights, LAC block and PHP overrides;
// what deleting it removes and the deletion of its rows. The work of a
// change that tells other services is Objects/Changes/ContractChange.h,
// which save, remove and checkPendingOperations reach through the hooks it
// installs.

#include "server/Objects/Accounts/Account.h"

#include "server/Objects/Core/ContractHooks.h"

#include "common/Util.h"
#include "server/Objects/Backup/BackupPlanSelection.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Plans/Template.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/NestedSet.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpNetwork.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <stdexcept>

namespace Objects {

namespace {

// Used where a server's own LAC network column is NULL. Cut into /30 blocks it holds 2^20 of them.
const char* const kDefaultLacNetwork = "100.64.0.0/10";
// A block taken by a concurrent save makes the claim fail on the unique
// index; the next blocks are tried, a bounded number of times.
const int kLacClaimAttempts = 64;

// One countable limit: joined is the key for isModified and for findings, label is translated for
// the user, and unit is appended to the amount still available.
struct LimitSpec {
    const char* joined;
    const char* column; // without prefix
    const char* label;
    const char* unit;
};

// The order is binding: checkResellerAccountLimits pairs entry i with element i of its three value
// arrays and with the query alias U followed by i. An entry added or moved here must be added or
// moved there too.
const LimitSpec kLimits[] = {
    {"apps", "APPS", "Web applications", ""},
    {"backup_count", "BACKUP_MANUAL", "Manual backups", ""},
    {"cronjobs", "CRONJOBS", "Cron jobs", ""},
    {"customers", "MAXCUSTOMERS", "Customers", ""},
    {"databases", "DATABASES", "Databases", ""},
    {"dynDns", "DYNDNS", "Dynamic DNS", ""},
    {"extDomains", "EXTDOMAINS", "External domains", ""},
    {"ftpAccounts", "FTPACCOUNTS", "FTP accounts", ""},
    {"mailaddrs", "MAILADDRS", "E-Mail addresses", ""},
    {"mailboxes", "MAILBOXES", "Mailboxes", ""},
    {"mailquota", "MAILQUOTA", "Mail quota", ""},
    {"subdomains", "SUBDOMAINS", "Subdomains", ""},
    {"users", "MAXUSERS", "Users", ""},
    {"webspace", "WEBSPACE", "Webspace", " MiB"},
};

} // namespace


// Compares this contract with what its reseller contract has and what the other contracts below it
// already hold. Nothing is thrown: a refused value becomes a finding on its field, and an excess
// that this change did not cause becomes one common warning.
void Account::checkResellerAccountLimits(DB::Connection& db, const Account& reseller)
{
    const std::vector<const char*> none;
    // Features the reseller lacks cannot be given further down.
    struct Feature {
        const char* name;
        bool mine, theirs;
    } features[] = {{"api", _api, reseller._api},       {"cgi", _cgi, reseller._cgi},
                    {"dns", _dns, reseller._dns},       {"resaleable", _resaleable, reseller._resaleable},
                    {"ssi", _ssi, reseller._ssi},       {"tls", _tls, reseller._tls},
                    {"tlsManagement", _tlsManagement, reseller._tlsManagement}};
    for (const auto& f : features)
        if (f.mine && !f.theirs)
            setError(f.name, none, I18n::gettext(language, "Feature not available"));
    // Collects the names of resources that are over the limit but tolerated; they end up in the
    // warning at the end.
    std::vector<std::string> labels;
    // A shell above the reseller's is refused for a new contract and for a changed value. A stored
    // value left as it was is just warned about, otherwise such a contract could no longer be
    // saved at all.
    if (props::shellRank(_shell) > props::shellRank(reseller._shell)) {
        if (_id == 0)
            setError("shell", none, I18n::gettext(language, "Feature not available"));
        else if (_shell == _loadedShell)
            labels.emplace_back(I18n::gettext(language, "Shell"));
        else
            setError("shell", none, I18n::gettext(language, "Shell permission exceeded"));
    }
    if (_lacEnabled && !reseller._lacEnabled)
        setError("enabled", std::vector<const char*>{"lac", "enabled"}, I18n::gettext(language, "Feature not available"));

    // What the other live contracts below the reseller hold: -1 when one of
    // them is unlimited.
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kLimits); ++i) {
        // The final 0 covers a contract with neither an own value nor a plan; without it the NULL
        // would drop out of MIN and SUM.
        std::string c = std::string("COALESCE(HC_") + kLimits[i].column + ", HP_" + kLimits[i].column + ", 0)";
        sql += std::string(i ? ", " : "") + "IF(MIN(" + c + ") = -1, -1, SUM(" + c + ")) AS U" + std::to_string(i);
    }
    sql += " FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_RCID=:1 AND HC_ID<>:2 AND "
           "HC_DELETED=0";
    auto s = db.prepare(sql.c_str());
    // This contract is left out because its new value is added separately below. A new one has id
    // 0, which excludes nothing.
    uint64_t rid = reseller._id, me = _id;
    s->bindUInt64(&rid);
    s->bindUInt64(&me);
    s->execute();
    DB::Row* row = s->fetchRow();
    // These three arrays hold the values wanted now, those loaded before the change and the
    // reseller's, in the order of kLimits.
    const int64_t mine[] = {_apps,       _backupCount, _cronjobs,  _customers, _databases, _dynDns,   _extDomains,
                            _ftpAccounts, _mailaddrs,  _mailboxes, _mailquota, _subdomains, _users,   _webspace};
    const int64_t loaded[] = {_loadedApps,        _loadedBackupCount, _loadedCronjobs,  _loadedCustomers,
                              _loadedDatabases,   _loadedDynDns,      _loadedExtDomains, _loadedFtpAccounts,
                              _loadedMailaddrs,   _loadedMailboxes,   _loadedMailquota, _loadedSubdomains,
                              _loadedUsers,       _loadedWebspace};
    const int64_t theirs[] = {reseller._apps,       reseller._backupCount, reseller._cronjobs,  reseller._customers,
                              reseller._databases,  reseller._dynDns,      reseller._extDomains, reseller._ftpAccounts,
                              reseller._mailaddrs,  reseller._mailboxes,   reseller._mailquota, reseller._subdomains,
                              reseller._users,      reseller._webspace};
    for (size_t i = 0; i < std::size(kLimits); ++i) {
        const int64_t r = theirs[i], t = mine[i];
        // Without other contracts the sums are NULL, which means nothing is used.
        const int64_t used = row && !row->isNull(("U" + std::to_string(i)).c_str())
                                 ? row->int64(("U" + std::to_string(i)).c_str())
                                 : 0;
        const std::string key = kLimits[i].joined;
        // The backup count sits one level deeper in the input, as backup/count, so its finding
        // needs that path.
        auto record = [&](const std::string& text) {
            if (key == "backup_count")
                setError("count", std::vector<const char*>{"backup", "count"}, text);
            else
                setError(key.c_str(), none, text);
        };
        // An unlimited reseller cannot be exceeded.
        if (r == -1)
            continue;
        // With nothing to give, just a value set by this input is refused; one that was stored
        // before or comes from the plan passes without a finding.
        if (r == 0) {
            if (isModified(key) && t != 0)
                record(I18n::gettext(language, "Feature not available"));
            continue;
        }
        // True when the others alone already break the limit, whatever this contract asks for.
        const bool over = used == -1 || used > r;
        bool exceeded = false, keptOrRaised = false;
        // Wanting unlimited below a finite limit is an excess, unless the others are over it
        // already; then the comparison with the loaded value decides.
        if (t == -1) {
            if (over)
                keptOrRaised = true;
            else
                exceeded = true;
        } else if (used == -1) {
            keptOrRaised = true;
        } else if (used + t <= r) {
        } else if (used > r) {
            // With a limit of 10: others at 6 and 4 wanted fits, 5 wanted is exceeded. Others at
            // 12 come here, and what counts is whether this contract raises its own share.
            keptOrRaised = true;
        } else {
            exceeded = true;
        }
        if (keptOrRaised) {
            const int64_t o = loaded[i];
            // Raised means from a finite value to unlimited or to a higher finite one. Going from
            // unlimited to a finite value is a reduction. From 3 to 5 is refused unless
            // _overprovisioning is set; 3 kept at 3 gives the warning.
            const bool raised = (t == -1 && o != -1) || (t != -1 && o != -1 && t > o);
            if (raised && !_overprovisioning)
                exceeded = true;
            else
                labels.emplace_back(I18n::gettext(language, kLimits[i].label));
        }
        if (exceeded) {
            // Clamped, since the others may hold more than the limit: 10 with 6 used leaves 4,
            // with 12 used 0. An unlimited neighbour leaves 0 as well.
            int64_t available = used == -1 ? 0 : std::max<int64_t>(0, r - used);
            std::string text = I18n::gettext(language, "Limit exceeded (available: %s)");
            StringUtil::replaceAll("%s", std::to_string(available) + kLimits[i].unit, text);
            record(text);
        }
    }
    // One warning names the tolerated resources together; it does not stop the save.
    if (!labels.empty()) {
        std::string joined;
        for (const auto& l : labels)
            joined += (joined.empty() ? "" : ", ") + l;
        std::string text = I18n::gettext(language, "Over-assigned resources with existing accounts: %s");
        StringUtil::replaceAll("%s", joined, text);
        _warnings.push_back(text);
    }
}

// The server a contract with LAC goes to must have found its LAC network;
// such a contract runs PHP as FastCGI.
void Account::checkLacServer(DB::Connection& db, bool isNew, bool serverChosen, uint64_t chosenServer)
{
    // A server named in the input takes precedence over the one passed in. An unknown name throws
    // at once instead of becoming a finding.
    if (!_webserver.empty()) {
        auto s = db.prepare("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=:1");
        s->bindString(_webserver.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(language, "Server", _webserver);
        chosenServer = row->uint64("SRV_ID");
        serverChosen = true;
        // A new contract takes the server over already here; for an existing one the name serves
        // this check and _serverId stays as it is.
        if (isNew)
            _serverId = chosenServer;
    } else if (!serverChosen && _serverId) {
        // Nothing chosen in this change: the contract's present server is judged.
        chosenServer = _serverId;
        serverChosen = true;
    }
    std::string network;
    // Stays false when no server is known or its row is missing, so these cases end in the same
    // finding as a server without LAC.
    bool found = false;
    if (serverChosen) {
        auto s = db.prepare("SELECT SRV_LAC_FOUND, SRV_LAC_NETWORK FROM SERVERS WHERE SRV_ID=:1");
        s->bindUInt64(&chosenServer);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            found = row->int64("SRV_LAC_FOUND") != 0;
            network = row->isNull("SRV_LAC_NETWORK") ? kDefaultLacNetwork : row->string("SRV_LAC_NETWORK");
        }
    }
    if (!found) {
        setError("enabled", std::vector<const char*>{"lac", "enabled"},
                 I18n::gettext(language, "Feature not supported by webserver"));
    } else {
        // FastCGI is filled in when the input left PHP out or set it to null; an explicit value is
        // not replaced here. The null mark has to go, or the field would still count as null.
        if (!isModified("php") || isNull("php")) {
            php("FastCGI");
            nullFields.remove("php");
        }
        // Relevant just for a contract that will need a block: reseller contracts get none, and
        // one that has a network keeps it. A /30 is a single block, and the first block is not
        // handed out; a /29 has two and so can serve one contract.
        if (_customers == 0 && _lacNetwork.empty()) {
            IpNetwork net(network);
            if (net.bitmask() >= 30)
                setError("enabled", std::vector<const char*>{"lac", "enabled"}, "LAC network bitmask too small");
        }
    }
}

// Inserts or updates the contract's row. For a new contract _id is known only after this call, so
// whatever refers to the contract by id has to be written later.
void Account::writeContractRow(DB::Connection& db, bool isNew, const ColumnValues& values,
                               const ChosenServers& chosen)
{
    // Only what the input set is stored: a column left NULL follows the plan.
    SqlFactory f;
    updateEntry(f, isNew ? ENTRY_MODIFIED : ENTRY_UPDATE);
    if (isNew) {
        f.add("HC_CUSTOMERID", static_cast<unsigned long>(_customerId));
        f.add("HC_OWNERID", static_cast<unsigned long>(_ownerId));
        // A server id of 0 is left out so that the column stays NULL. handDownServers looks for
        // NULL to find contracts that still need a server.
        if (_serverId)
            f.add("HC_SERVERID", static_cast<unsigned long>(_serverId));
        if (_mailServerId)
            f.add("HC_MAILSERVERID", static_cast<unsigned long>(_mailServerId));
        if (_dbServerId)
            f.add("HC_DBSERVERID", static_cast<unsigned long>(_dbServerId));
        // A new contract starts out marked as changed.
        f.add("HC_UPDATESTATUS", 1);
        std::string sortText;
        unsigned long sortNumber = 0;
        splitAccountName(sortText, sortNumber);
        f.add("HC_SORT1", sortText);
        f.add("HC_SORT2", static_cast<uint64_t>(sortNumber));
        Date now;
        f.add("HC_CREATED", now);
        f.set(values);
        if (_rcid) {
            f.add("HC_RCID", static_cast<unsigned long>(_rcid));
            NestedSet tree("HOSTINGCONTRACTS", "HC_ID", "HC_RCIDLEFT", "HC_RCIDRIGHT", "", "HC_RCIDROOT");
            // insertChild is given the collected columns, inserts the row at its place in the
            // reseller's tree and returns the new id.
            _id = tree.insertChild(db, f, _rcid);
        } else {
            auto ins = f.getInsertStmt(db, "HOSTINGCONTRACTS");
            ins->execute();
            _id = db.lastInsertId();
            // A reseller contract at the top is the root of its own tree;
            // any other contract there keeps the tree columns NULL.
            if (_customers != 0) {
                // The contract is its own root, and 1 and 2 are the interval of a tree with one
                // node. The id is bound once for both uses of :1.
                auto root = db.prepare(
                    "UPDATE HOSTINGCONTRACTS SET HC_RCIDROOT=:1, HC_RCIDLEFT=1, HC_RCIDRIGHT=2 WHERE HC_ID=:1");
                root->bindUInt64(&_id);
                root->execute();
            }
        }
        ResellerSettings(db, _customerId, language).updateAccount(db, _name);
    } else {
        // The tree position, customer and owner of an existing contract are written just for a
        // move; otherwise they are left alone.
        if (_moving) {
            // 0 stands for no tree and is stored as NULL, as it is for a contract that was
            // inserted outside a tree.
            auto treeColumn = [&f](const char* column, uint64_t v) {
                v ? f.add(column, static_cast<unsigned long>(v)) : f.add(column, static_cast<const char*>(nullptr));
            };
            treeColumn("HC_RCID", _rcid);
            treeColumn("HC_RCIDROOT", _rcidRoot);
            treeColumn("HC_RCIDLEFT", _rcidLeft);
            treeColumn("HC_RCIDRIGHT", _rcidRight);
            f.add("HC_CUSTOMERID", static_cast<unsigned long>(_customerId));
            f.add("HC_OWNERID", static_cast<unsigned long>(_ownerId));
        }
        // A server column is touched only if this change chose that server, so an unchanged one is
        // not rewritten.
        if (chosen.web)
            f.add("HC_SERVERID", static_cast<unsigned long>(_serverId));
        if (chosen.mail)
            f.add("HC_MAILSERVERID", static_cast<unsigned long>(_mailServerId));
        if (chosen.db)
            f.add("HC_DBSERVERID", static_cast<unsigned long>(_dbServerId));
        Date now;
        f.add("HC_MODIFIED", now);
        f.set(values);
        // The condition's placeholder comes after those of the set columns: with 5 columns it is
        // :6. For that reason no column may be added to f after this line, and _id is bound last.
        std::string where = "HC_ID=:" + std::to_string(f.size() + 1);
        auto up = f.getUpdateStmt(db, "HOSTINGCONTRACTS", where.c_str(), 0);
        up->bindUInt64(&_id);
        up->execute();
        // Every change makes the panel rebuild and resend the whole web
        // server configuration.
        auto mark =
            db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1");
        mark->bindUInt64(&_id);
        mark->execute();
    }
}


// Determines the servers of a contract at the top of the tree and reports which ones it set. A
// service needs a choice when its limit is nonzero and either was 0 before or has no server yet.
// Refusals become findings; the matching flag stays false and the old id is kept.
Account::ChosenServers Account::chooseTopLevelServers(DB::Connection& db, const UserInfo& user)
{
    ChosenServers chosen;
    // A contract below a reseller contract keeps the servers it was given
    // when it was made.
    if (_rcid != 0)
        return chosen;
    const std::vector<const char*> none;
    const std::string missing = I18n::gettext(language, "Missing input");
    auto permitted = [&](const std::string& name, const char* field, bool needsAgent) {
        return permittedServer(db, user, name, field, needsAgent);
    };
    // Webspace going from 0 to 500 asks for a server even if an id is present; from 500 to 1000
    // with a server present it does not, and a name given then is not looked at here.
    if (_webspace != 0 && (_loadedWebspace == 0 || _serverId == 0)) {
        if (_webserver.empty()) {
            // A missing web server is reported on one field; for mail and databases below, the
            // limit that caused the need is marked as well.
            setError("webserver", none, missing);
        } else if (uint64_t id = permitted(_webserver, "webserver", true)) {
            // Web is the one service whose server must be online at this moment; the other two are
            // requested without that condition.
            _serverId = id;
            chosen.web = true;
        }
    }
    if (_mailaddrs != 0 && (_loadedMailaddrs == 0 || _mailServerId == 0)) {
        if (_mailserver.empty()) {
            setError("mailserver", none, missing);
            setError("mailaddrs", none, I18n::gettext(language, "No server selected"));
        } else if (uint64_t id = permitted(_mailserver, "mailserver", false)) {
            _mailServerId = id;
            chosen.mail = true;
        }
    }
    if (_databases != 0 && (_loadedDatabases == 0 || _dbServerId == 0)) {
        if (_dbserver.empty()) {
            setError("dbserver", none, missing);
            setError("databases", none, I18n::gettext(language, "No server selected"));
        } else if (uint64_t id = permitted(_dbserver, "dbserver", false)) {
            _dbServerId = id;
            chosen.db = true;
        }
    }
    return chosen;
}

// Turns a server name into its id if the user may use it. Returns 0 after recording a finding
// under field, so callers treat 0 as refused and need no message of their own.
uint64_t Account::permittedServer(DB::Connection& db, const UserInfo& user, const std::string& name,
                                  const char* field, bool needsAgent)
{
    const std::vector<const char*> none;
    auto server = Server::get(db, name, user.getLanguage());
    if (needsAgent && !server->isConnected()) {
        setError(field, none, I18n::gettext(language, "Webserver offline"));
        return 0;
    }
    const uint64_t id = server->getId();
    // The right is checked on this very server, so a user may be allowed one server and refused
    // another.
    if (!user.hasObjectPermission(db, Rights::SERVER_USE, Permissions::OBJ_SERVER, static_cast<uint32_t>(id))) {
        setError(field, none, I18n::gettext(language, "Object not found or not authorised for it"));
        return 0;
    }
    return id;
}

// Skips the services whose server was chosen or inherited already and checks the remaining names.
// It belongs after chooseTopLevelServers, whose findings it looks up by the same field names.
void Account::checkNamedServers(DB::Connection& db, const UserInfo& user, const ChosenServers& chosen,
                                const ChosenServers& inherited)
{
    // A new contract stores every server its input names, also one for a
    // service it does not have yet and one below a reseller contract that
    // has none of that kind: the caller must be allowed to use each.
    auto check = [&](const std::string& name, uint64_t& field, const char* key, bool done) {
        // A server already refused keeps its first finding.
        if (name.empty() || done || (errors.is_object() && errors.contains(key)))
            return;
        // A refusal puts 0 into the field. An offline server is accepted here, as the connection
        // is not asked for.
        field = permittedServer(db, user, name, key, false);
    };
    check(_webserver, _serverId, "webserver", chosen.web || inherited.web);
    check(_mailserver, _mailServerId, "mailserver", chosen.mail || inherited.mail);
    check(_dbserver, _dbServerId, "dbserver", chosen.db || inherited.db);
}


// Passes servers just chosen for a reseller contract on to the contracts below it at any depth. It
// reads the ids back from the contract's row, so it has to run after that row was written.
void Account::handDownServers(DB::Connection& db, const ChosenServers& chosen)
{
    uint64_t stored[3] = {}, root = 0, left = 0, right = 0;
    {
        // Locking: the interval must be the tree's of now, not of the
        // transaction's snapshot.
        auto s = db.prepare("SELECT HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID, HC_RCID, HC_RCIDROOT, HC_RCIDLEFT, "
                            "HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE HC_ID=:1 FOR UPDATE");
        s->bindUInt64(&_id);
        s->execute();
        DB::Row* row = s->fetchRow();
        // Without the row there is no interval to work with, and going on would hide a lost
        // contract.
        if (!row)
            throw std::runtime_error("Database error - account record not found!");
        stored[0] = row->uint64("HC_SERVERID");
        stored[1] = row->uint64("HC_MAILSERVERID");
        stored[2] = row->uint64("HC_DBSERVERID");
        root = row->uint64("HC_RCIDROOT");
        left = row->uint64("HC_RCIDLEFT");
        right = row->uint64("HC_RCIDRIGHT");
    }
    // Every contract inside the reseller's interval that has no such server
    // yet gets this one.
    static const char* const kSql[3] = {
        "UPDATE HOSTINGCONTRACTS SET HC_SERVERID=:1 WHERE HC_SERVERID IS NULL AND HC_RCIDROOT=:2 AND HC_RCIDLEFT > :3 "
        "AND HC_RCIDRIGHT < :4",
        "UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=:1 WHERE HC_MAILSERVERID IS NULL AND HC_RCIDROOT=:2 AND "
        "HC_RCIDLEFT > :3 AND HC_RCIDRIGHT < :4",
        "UPDATE HOSTINGCONTRACTS SET HC_DBSERVERID=:1 WHERE HC_DBSERVERID IS NULL AND HC_RCIDROOT=:2 AND HC_RCIDLEFT > "
        ":3 AND HC_RCIDRIGHT < :4",
    };
    // Same order as stored and kSql: web, mail, database.
    const bool inMap[3] = {chosen.web, chosen.mail, chosen.db};
    for (int i = 0; i < 3; ++i) {
        if (!inMap[i] || stored[i] == 0)
            continue;
        // With the reseller at 1..8, contracts at 2..5, 3..4 and 6..7 are reached, and the
        // reseller itself is not. The root is compared too, because intervals start at 1 in every
        // tree and would otherwise match contracts of other trees.
        auto s = db.prepare(kSql[i]);
        s->bindUInt64(&stored[i]);
        s->bindUInt64(&root);
        s->bindUInt64(&left);
        s->bindUInt64(&right);
        s->execute();
    }
}

// Replaces the whole selection: the old rows go first, then the present ones are inserted, so an
// empty selection leaves none. No transaction is opened here; the caller's has to cover both
// steps.
void Account::writeBackupPlans(DB::Connection& db)
{
    {
        auto s = db.prepare("DELETE FROM HOSTINGCONTRACTSBACKUP WHERE HCB_CONTRACTID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    BackupPlanSelection::insertEach(
        db, "INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP) VALUES (:1, :2, :3)", _id,
        _backupPlans);
}

// Rebuilds the customer's rights on the contract from its present values. With a plan they come
// mainly from the plan's permission group, and own rows record just the deviations; without a plan
// each right is an own row.
void Account::writePermissions(DB::Connection& db, const UserInfo& user, bool isNew)
{
    const uint32_t id = static_cast<uint32_t>(_id), customer = static_cast<uint32_t>(_customerId);
    // Old membership and rows are cleared first, so that a right lost through this change does not
    // linger.
    if (!isNew) {
        Permissions::deleteGroupCustomer(db, 1, id, _customerId);
        Permissions::deleteCustomerPermissions(db, 1, id, _customerId);
    }
    // A negative row takes away a right that the customer would otherwise have through a group;
    // getSessions reads the rows in the same way.
    auto grant = [&](Permissions::Pair right, bool negative) {
        Permissions::addCustomerPermission(db, right, Permissions::OBJ_HOSTINGCONTRACT, id, customer, negative);
    };
    grant(Rights::HOSTING_CONTRACT, false);
    // Both the plan id and the loaded plan are needed; if either is missing the contract is
    // treated as having no plan.
    const bool withPlan = _templateId != 0 && _plan;
    const uint64_t group = withPlan ? _plan->getPermissionGroupId() : 0;
    if (!withPlan) {
        for (Permissions::Pair p : {Rights::PANEL_LOGIN, Rights::PANEL_OWN_PASSWORD, Rights::PANEL_OWN_LANGUAGE,
                                    Rights::PANEL_EVENT_LOG})
            grant(p, false);
        // A limit other than 0 customers makes it a reseller contract, which needs the rights to
        // manage those below it.
        if (_customers != 0) {
            for (Permissions::Pair p : {Rights::HOSTING_CUSTOMER_CONTRACTS, Rights::HOSTING_PLANS,
                                        Rights::HOSTING_RESELLING, Rights::PANEL_CUSTOMERS, Rights::PANEL_SETTINGS,
                                        Rights::PANEL_REPORTS})
                grant(p, false);
        }
    } else if (group > 0) {
        // No group, no membership: a plan without one gives nothing further.
        Permissions::addCustomerToGroup(db, 1, id, _customerId, group);
    }
    // One feature that can be switched: on is its present state, name the field whose override
    // counts, and pairs the rights it brings. everyContract keeps it for reseller contracts, and
    // alsoForGrant names a second field whose override also leads to a grant.
    struct Feature {
        bool on;
        const char* name;
        std::vector<Permissions::Pair> pairs;
        bool everyContract;
        const char* alsoForGrant;
    };
    // Limits are tested against 0, so that unlimited (-1) counts as on. Users are the exception:
    // there it is a limit of 1 that means off.
    const Feature features[] = {
        {_api, "api", {Rights::PANEL_API}, true, nullptr},
        {_users != 1, "users", {Rights::PANEL_USERS}, true, nullptr},
        {_webspace != 0, "webspace", {Rights::HOSTING_WEBSPACE}, false, nullptr},
        {_tlsManagement, "tls", {Rights::HOSTING_TLS}, false, nullptr},
        {_extDomains != 0, "extDomains", {Rights::HOSTING_DOMAINS}, false, nullptr},
        {_ftpAccounts != 0, "ftpAccounts", {Rights::HOSTING_FTP, Rights::HOSTING_FTP_FILES}, false, nullptr},
        {_databases != 0, "databases", {Rights::HOSTING_DATABASES}, false, nullptr},
        {_mailaddrs != 0, "mailaddrs", {Rights::HOSTING_MAIL}, false, nullptr},
        {_cronjobs != 0, "cronjobs", {Rights::HOSTING_CRON}, false, nullptr},
        {_apps != 0, "apps", {Rights::HOSTING_APPS}, false, nullptr},
        {_sbSites != 0, "sitebuilder_sites", {Rights::HOSTING_SITEBUILDER}, false, nullptr},
        {_backupCount != 0, "backup_count", {Rights::HOSTING_BACKUP}, false, "backup_plans"},
        {_shell == "webShell", "shell", {Rights::HOSTING_WEBSHELL}, false, nullptr},
    };
    for (const auto& f : features) {
        // A contract with customers below it gets just the API and users rights from this table.
        if (!f.everyContract && _customers != 0)
            continue;
        // With a plan, a feature that is not overridden writes nothing, because the group already
        // decides it. A plan without databases and an override of 5 gives a positive row; a plan
        // with databases and an override of 0 gives a negative one.
        const bool own = isOverwritten(f.name);
        // Overriding the backup plans alone is enough to grant the backup right, but not to take
        // it away below.
        if (f.on && (!withPlan || own || (f.alsoForGrant && isOverwritten(f.alsoForGrant)))) {
            for (Permissions::Pair p : f.pairs)
                grant(p, false);
        } else if (!f.on && withPlan && own) {
            for (Permissions::Pair p : f.pairs)
                grant(p, true);
        }
    }
    // A user who is not the main user needs the rights in its own name, or it could not work with
    // the contract it just saved. The copy comes last because it takes over the customer's rows
    // written above.
    if (user.getCustomerId() == _customerId && !user.isMainUser(db)) {
        Permissions::copyCustomerPermissionsToUser(db, 1, id, _customerId, user.getUserId());
        // Rights held through the plan's group are not among the customer's own rows and are
        // copied separately.
        if (withPlan && group > 0)
            Permissions::copyGroupPermissionsToUser(db, 1, id, _customerId, group, user.getUserId());
    }
}

// Stores the LAC settings and, where a block is needed, claims one. An enabled contract that is no
// reseller contract, has a server and has no network yet takes the long way through
// allocateLacNetwork; the others are written directly.
void Account::writeLac(DB::Connection& db)
{
    bool hasRow = false;
    {
        auto s = db.prepare("SELECT LAC_CONTRACTID FROM LAC WHERE LAC_CONTRACTID=:1");
        s->bindUInt64(&_id);
        s->execute();
        hasRow = s->fetchRow() != nullptr;
    }
    // A contract that has had nothing to do with LAC gets no row.
    if (!hasRow && !_lacEnabled && !isModified("lac_memMax") && !isModified("lac_tasksMax"))
        return;
    auto write = [&](bool withNetwork) {
        SqlFactory f;
        f.add("LAC_ENABLED", _lacEnabled ? 1 : 0);
        // A limit set to null is stored as NULL, which keeps it apart from a limit of 0.
        if (!isNull("lac_memMax"))
            f.add("LAC_MEM_MAX", static_cast<long>(_lacMemMax));
        else
            f.add("LAC_MEM_MAX", static_cast<const char*>(nullptr));
        if (!isNull("lac_tasksMax"))
            f.add("LAC_TASKS_MAX", static_cast<long>(_lacTasksMax));
        else
            f.add("LAC_TASKS_MAX", static_cast<const char*>(nullptr));
        // Network, offset and server are written together, as they describe one claim. Left out of
        // an update, they keep their stored values.
        if (withNetwork) {
            f.add("LAC_NETWORK", _lacNetwork);
            f.add("LAC_NETWORK_OFFSET", static_cast<unsigned int>(_lacOffset));
            f.add("LAC_SERVERID", static_cast<unsigned long>(_serverId));
        }
        if (!hasRow) {
            f.add("LAC_CONTRACTID", static_cast<unsigned long>(_id));
            auto s = f.getInsertStmt(db, "LAC");
            s->execute();
        } else {
            std::string where = "LAC_CONTRACTID=:" + std::to_string(f.size() + 1);
            auto s = f.getUpdateStmt(db, "LAC", where.c_str(), 0);
            s->bindUInt64(&_id);
            s->execute();
        }
        // Reached only if the statement did not throw, so an insert refused for a taken block is
        // tried again as an insert.
        hasRow = true;
    };
    if (!_lacEnabled || _customers != 0 || !_lacNetwork.empty() || !_serverId) {
        // No new block is needed in these cases. The network columns are written just while LAC is
        // enabled with a block in hand, so switching it off leaves the stored block in the row.
        write(_lacEnabled && _lacOffset != 0);
        return;
    }
    std::string network = kDefaultLacNetwork;
    {
        auto s = db.prepare("SELECT SRV_LAC_NETWORK FROM SERVERS WHERE SRV_ID=:1");
        s->bindUInt64(&_serverId);
        s->execute();
        if (DB::Row* row = s->fetchRow(); row && !row->isNull("SRV_LAC_NETWORK"))
            network = row->string("SRV_LAC_NETWORK");
    }
    allocateLacNetwork(db, _serverId, network);
    // allocateLacNetwork reports a failure as a finding. Going on without a block would write an
    // offset that was not allocated.
    if (hasErrors())
        throwOnError();
    // The search saw only what was committed when it ran; the unique index
    // on (server, offset) is what keeps two saves from sharing a block.
    for (int attempt = 0;; ++attempt) {
        try {
            write(true);
            return;
        } catch (const DB::DBException& e) {
            // Only a block taken meanwhile is worth another try here: any
            // other failure ends the save. A conflict (a deadlock, a lock
            // wait given up) has doomed the whole transaction, which the
            // request runs again from its start.
            const std::string what = e.what();
            // The kind of failure is told by the message text of MySQL or SQLite. A database with
            // another wording would have its duplicates thrown on at the first attempt.
            const bool taken = what.find("Duplicate entry") != std::string::npos ||
                               what.find("UNIQUE constraint failed") != std::string::npos;
            // The last permitted attempt passes the error on, which limits the loop to 64 writes.
            if (!taken || attempt + 1 >= kLacClaimAttempts)
                throw;
        }
        IpNetwork net(network);
        // A /28 gives 4 blocks with offsets 0, 4, 8 and 12; the default /10 gives 1048576.
        const uint64_t blocks = uint64_t(1) << (30 - net.bitmask());
        uint64_t next = _lacOffset + 4;
        // Wraps round to 4 and not to 0, because offset 0 means no block. In a /28 the sequence is
        // 4, 8, 12, 4.
        if (next >= 4 * blocks)
            next = 4;
        _lacOffset = static_cast<uint32_t>(next);
        unsigned int raw = 0, second = 0;
        net.getRaw(&raw, &second);
        _lacNetwork = static_cast<std::string>(::IpAddress(4, raw + _lacOffset, 0)) + "/30";
    }
}

// Searches a free /30 block from a random start, first upwards to the end of the network and then
// downwards. On success _lacNetwork and _lacOffset are set; otherwise a finding is recorded and
// both stay untouched. Nothing is reserved by this: the claim is made when writeLac stores the
// row.
void Account::allocateLacNetwork(DB::Connection& db, uint64_t serverId, const std::string& network)
{
    const std::vector<const char*> path{"lac", "enabled"};
    IpNetwork net(network);
    if (net.bitmask() >= 30) {
        setError("enabled", path, "LAC network bitmask too small");
        return;
    }
    const uint64_t n = uint64_t(1) << (30 - net.bitmask());
    // The mask works as a remainder because n is a power of two. The random start makes it less
    // likely that concurrent saves try the same block.
    uint64_t r = common::Util::getRandom() & (n - 1);
    // Block 0 is not handed out, since its offset could not be told from having none.
    if (r == 0)
        r = 1;
    // Offsets count addresses, and a /30 has four: block 3 is at offset 12.
    const uint64_t start = 4 * r;
    uint64_t offset = start;
    bool down = false;
    {
        auto s = db.prepare("SELECT LAC_NETWORK_OFFSET FROM HOSTINGCONTRACTS, LAC WHERE HC_SERVERID=:1 AND "
                            "HC_ID=LAC_CONTRACTID AND LAC_NETWORK_OFFSET >= :2 ORDER BY LAC_NETWORK_OFFSET");
        s->bindUInt64(&serverId);
        s->bindUInt64(&start);
        s->execute();
        // The used offsets arrive in ascending order, so the first one that differs from the
        // expected value shows a gap. Starting at 8 with 8, 12 and 20 in use, the search stops at
        // 16.
        while (DB::Row* row = s->fetchRow()) {
            if (offset >= 4 * n) {
                down = true;
                break;
            }
            if (row->uint64("LAC_NETWORK_OFFSET") != offset)
                break;
            offset += 4;
        }
        // Needed after the loop as well: the rows may run out just when the last block of the
        // network was found in use.
        if (offset >= 4 * n)
            down = true;
    }
    if (down) {
        // Starts again at the same block, which is known to be in use, and walks down. In a /28
        // with start 8 and 8 and 12 in use, the upward search reaches 16 and this one finds 4.
        offset = start;
        auto s = db.prepare("SELECT LAC_NETWORK_OFFSET FROM HOSTINGCONTRACTS, LAC WHERE HC_SERVERID=:1 AND "
                            "HC_ID=LAC_CONTRACTID AND LAC_NETWORK_OFFSET <= :2 ORDER BY LAC_NETWORK_OFFSET DESC");
        s->bindUInt64(&serverId);
        s->bindUInt64(&start);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (row->uint64("LAC_NETWORK_OFFSET") != offset)
                break;
            offset -= 4;
            // Offset 0 is the end of the downward search; with 4 in use too, the network is full
            // and the finding below follows.
            if (offset == 0)
                break;
        }
    }
    if (offset == 0) {
        setError("enabled", path, "No IP address available for container");
        return;
    }
    unsigned int raw = 0, second = 0;
    net.getRaw(&raw, &second);
    _lacNetwork = static_cast<std::string>(::IpAddress(4, raw + static_cast<unsigned int>(offset), 0)) + "/30";
    _lacOffset = static_cast<uint32_t>(offset);
}

// Every override is tried; the refused ones are reported together under
// "phpSettings", keyed "name/minVersion/maxVersion".
void Account::savePhpSettings(DB::Connection& db, const UserInfo& user)
{
    // A contract without PHP has no pool its values could reach: taken,
    // they would pass for set while nothing ever reads them.
    if (!hasPhp() && !_phpSettings.empty()) {
        setError("phpSettings", std::vector<const char*>{},
                 I18n::gettext(language, "The contract has no PHP: its PHP values cannot be set"));
        // Thrown before the first override is saved, so nothing has been written by this method
        // yet.
        throwOnError();
    }
    nlohmann::json refused = nlohmann::json::object();
    for (const auto& item : _phpSettings) {
        // Entries of another setting type are passed over.
        auto* setting = dynamic_cast<PhpSettingAccount*>(item.get());
        if (!setting)
            continue;
        // Just refused input is collected; any other exception ends the save at once.
        try {
            setting->save(db, user, *this);
        } catch (const basic_Object::InputException& e) {
            const std::string key =
                setting->getName() + "/" + setting->getMinVersion() + "/" + setting->getMaxVersion();
            // The finding on the value is preferred, as it is the most exact; without one the
            // exception's message is reported.
            refused[key] = e.errors.is_object() && e.errors.contains("value") ? e.errors["value"]
                                                                              : nlohmann::json(e.message);
        }
    }
    if (!refused.empty()) {
        setErrorNS("phpSettings", {}, refused);
        // Overrides accepted in the loop were saved before this point, so undoing them is up to
        // the caller's transaction.
        throwOnError();
    }
}

// Names what hangs on the contract, grouped by kind, for showing before a deletion; it removes
// nothing. A kind without entries has no key, so a contract with nothing attached gives an empty
// object.
nlohmann::json Account::getDeleteObjects(DB::Connection& db) const
{
    nlohmann::json out = nlohmann::json::object();
    uint64_t id = _id;
    // Runs one query and turns each row into a text. The contract id is the one value bound, so
    // each query must have :1 as its single parameter.
    auto list = [&](const char* key, const char* sql, const std::function<std::string(DB::Row*)>& element) {
        auto s = db.prepare(sql);
        s->bindUInt64(&id);
        s->execute();
        nlohmann::json items = nlohmann::json::array();
        while (DB::Row* row = s->fetchRow())
            items.push_back(element(row));
        if (!items.empty())
            out[key] = std::move(items);
    };
    auto text = [](DB::Row* row, const char* column) {
        const char* v = row->string(column);
        // A null column becomes an empty text, because a std::string must not be built from a null
        // pointer.
        return std::string(v ? v : "");
    };
    list("databases", "SELECT DISTINCT DB_NAME FROM DBS WHERE DB_CONTRACTID=:1 ORDER BY DB_NAME",
         [&](DB::Row* r) { return text(r, "DB_NAME"); });
    // The IDN form is shown where there is one, otherwise the plain name.
    list("domains", "SELECT DISTINCT D_NAME, D_NAME_IDN FROM DOMAINS WHERE D_CONTRACTID=:1 ORDER BY D_NAME_IDN, D_NAME",
         [&](DB::Row* r) { return r->isNull("D_NAME_IDN") ? text(r, "D_NAME") : text(r, "D_NAME_IDN"); });
    list("email", "SELECT DISTINCT MB_NAME, MB_DOMAIN FROM MAILBOXES WHERE MB_CONTRACTID=:1 ORDER BY MB_NAME, MB_DOMAIN",
         [&](DB::Row* r) { return text(r, "MB_NAME") + "@" + text(r, "MB_DOMAIN"); });
    // Logins marked as internal are left out of the list.
    list("ftp", "SELECT DISTINCT AC_LOGIN FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND AC_INTERNAL=0 ORDER BY AC_LOGIN",
         [&](DB::Row* r) { return text(r, "AC_LOGIN"); });
    list("sitebuildersites", "SELECT DISTINCT SBS_DOMAIN FROM SBSITES WHERE SBS_CONTRACTID=:1 ORDER BY SBS_DOMAIN",
         [&](DB::Row* r) { return text(r, "SBS_DOMAIN"); });
    return out;
}

// Rethrows the original exception kept from an earlier removal. Without a holder, or with an empty
// one, it returns quietly.
void Account::throwIfRemovalFailed() const
{
    if (_removalFailure && *_removalFailure)
        std::rethrow_exception(*_removalFailure);
}

void Account::deleteFromDb(DB::Connection& db, uint64_t id)
{
    // Inside a transaction the rows go with it: committing, rolling back and running again after a
    // conflict are left to whoever opened it.
    if (db.inTransaction()) {
        deleteRows(db, id);
        return;
    }
    // Run after a COMMIT (the contract's server confirmed, or it has none):
    // no request runs it again, so a conflict is run again here, from BEGIN.
    DB::runAgainOnConflict("removal of a contract's rows", [&] {
        // Opened inside the repeated block, so each run gets a transaction of its own. If
        // deleteRows throws, the commit is not reached.
        DB::Transaction tx(db);
        deleteRows(db, id);
        tx.commit();
    });
}

// Deletes the contract's row and what belongs to it: its type 0 account, its backup rows and the
// customer's rights on it. It expects a transaction around it, since a failure halfway must undo
// the earlier deletions.
void Account::deleteRows(DB::Connection& db, uint64_t id)
{
    int64_t customer = 0, root = 0, group = 0, systemUser = 0;
    {
        // Customer, tree root and permission group are read first, as they are needed after the
        // row is gone. The left joins keep a contract without a plan or without an account in the
        // result.
        auto s = db.prepare("SELECT HOSTINGCONTRACTS.*, HP_MAXCUSTOMERS, HP_PERMISSIONGROUPID, AC_ID FROM "
                            "(HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID)) LEFT JOIN ACCOUNTS ON "
                            "(HC_ID=AC_CONTRACTID AND AC_TYPE=0) WHERE HC_ID=:1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Subscription id=%lu not found!", static_cast<unsigned long>(id));
            // A missing contract is logged and not thrown, so a repeated removal of the same id
            // ends here without an error.
            return;
        }
        systemUser = row->int32("AC_ID");
        customer = row->int32("HC_CUSTOMERID");
        root = row->int32("HC_RCIDROOT");
        group = row->int64("HP_PERMISSIONGROUPID");
    }
    if (systemUser > 0) {
        auto s = db.prepare("DELETE FROM ACCOUNTS WHERE AC_ID=:1");
        s->bindInt64(&systemUser);
        s->execute();
    }
    {
        auto s = db.prepare("DELETE FROM BACKUPS where B_CONTRACTID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    // A contract in a tree must leave through NestedSet, which keeps the intervals of the
    // remaining contracts consistent; a plain DELETE would not adjust them. A contract outside a
    // tree has none to keep.
    if (root > 0) {
        // A failure here fails the deletion: the rows deleted above go back
        // with the transaction, and the contract stays whole in its tree.
        NestedSet tree("HOSTINGCONTRACTS", "HC_ID", "HC_RCIDLEFT", "HC_RCIDRIGHT", "", "HC_RCIDROOT");
        tree.removeLeaf(db, id);
    } else {
        auto s = db.prepare("DELETE FROM HOSTINGCONTRACTS WHERE HC_ID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    // Counterpart of writePermissions: a membership exists just where the plan has a group, while
    // the own rows are cleared in either case.
    if (group > 0)
        Permissions::deleteGroupCustomer(db, 1, static_cast<uint32_t>(id), static_cast<unsigned long>(customer));
    Permissions::deleteCustomerPermissions(db, 1, static_cast<uint32_t>(id), static_cast<unsigned long>(customer));
}

// Hands the contract to the installed hook and runs none of the checks or row writers above by
// itself, so the order of those steps is the hook's responsibility.
void Account::save(DB::Connection& db, const UserInfo& user)
{
    ContractHooks::get().save(db, *this, user);
}

// Goes through the hook as well; calling deleteFromDb directly would remove the rows without the
// work the hook adds.
void Account::remove(DB::Connection& db, const UserInfo& user)
{
    ContractHooks::get().remove(db, *this, user);
}

// Passes its arguments on unchanged, with no contract object involved: the account is known just
// by its id.
void Account::checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId, uint64_t version,
                                     uint32_t taskId)
{
    ContractHooks::get().pending(conn, serverId, accountId, version, taskId);
}

} // namespace Objects
