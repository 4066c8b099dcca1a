// What a user may put into a hosting plan: the union of the managed servers
// the user may use, the provider's own grants and the user's reseller
// contracts with their plans. Computed afresh for every use; writes nothing.

#include "server/Objects/Plans/Template.h"

#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Objects {

namespace {

// The permission scope's five parameters; the statement reads them at
// execution, so they live as long as it does.
struct Scope {
    // The array order is the bind order: customer id, module, object type, permission, user id. It
    // has to match the numbered placeholders in SqlParts::contractPermissionSet(), so neither can
    // be reordered alone.
    uint32_t values[5];
    Scope(const UserInfo& user, Permissions::Pair right, Permissions::ObjectType type)
        : values{user.getCustomerId(), right.module(), type, right.permission(), user.getUserId()}
    {
    }
    void bind(DB::Statement& s) const
    {
        // The loop variable must stay a reference: bindUInt32 gets the address of the array
        // element itself, whereas a copy would be gone before execute() reads it.
        for (const uint32_t& v : values)
            s.bindUInt32(&v);
    }
};

bool nonZero(DB::Row* row, const char* column)
{
    return !row->isNull(column) && row->int64(column) != 0;
}

} // namespace

// Works in stages: managed servers, the provider's fixed grants, reseller contracts, then the
// sitebuilder list. The first three only switch flags on, so no source takes away what another
// gave; the last may clear _sitebuilder. The order matters where a stage reads what earlier ones
// left, as with _php and _shell.
TemplateFeatures::TemplateFeatures(DB::Connection& db, const UserInfo& user)
{
    const uint32_t customer = user.getCustomerId();

    if (user.hasPermission(Rights::SERVER_USE)) {
        // The joins to the service tables are LEFT, so a NULL id column means the server has no
        // managed service of that kind. A server that handles both web and mail sets both groups
        // of flags from the same row.
        auto s = db.prepare(
            (std::string("SELECT DISTINCT WS_ID, MS_ID, MS_OUTBOUND_LIMIT, DBS_ID, DBS_EXTACCESS, NS_ID, SRV_LAC_FOUND "
                         "FROM ")
             + SqlParts::contractPermissionSet()
             + " INNER JOIN SERVERS ON (PERM.CP_OBJECTID=SRV_ID) LEFT JOIN WEBSERVERS ON (SRV_ID=WS_SERVERID AND "
               "WS_MANAGED=1) LEFT JOIN MAILSERVERS ON (SRV_ID=MS_SERVERID AND MS_MANAGED=1) LEFT JOIN DBSERVERS ON "
               "(SRV_ID=DBS_SERVERID AND DBS_MANAGED=1) LEFT JOIN NAMESERVERS ON (SRV_ID=NS_SERVERID AND NS_MANAGED=1)")
                .c_str());
        const Scope scope(user, Rights::SERVER_USE, Permissions::OBJ_SERVER);
        scope.bind(*s);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (!row->isNull("WS_ID")) {
                _apps = _cgi = _cron = _php = _ssi = _webspace = true;
                _shell = 3;
                if (nonZero(row, "SRV_LAC_FOUND"))
                    _lac = true;
            }
            if (!row->isNull("MS_ID")) {
                _mail = true;
                if (nonZero(row, "MS_OUTBOUND_LIMIT")) {
                    _mailLimitAvailable = true;
                    // -1 ranks above every number here: the contract loop raises the limit only
                    // while it is 0 or more, so this value stays.
                    _mailLimit = -1;
                }
            }
            if (!row->isNull("DBS_ID")) {
                _databases = true;
                if (nonZero(row, "DBS_EXTACCESS"))
                    _dbExtAccess = true;
            }
            if (!row->isNull("NS_ID"))
                _dns = _dynDns = true;
        }
    }

    // Customer 1 is the provider, who gets these without any server or contract. _backupPlans is
    // set nowhere else, so other customers never get that list.
    if (customer == 1) {
        _api = _extDomains = _manualBackup = _subdomains = _resale = _tls = _tlsManagement = _sitebuilder =
            _backupPlans = true;
        // At this point _php can only come from a managed web server, because the contracts are
        // read further down; below them, a contract's PHP would switch on the restricted variant
        // too.
        if (_php)
            _phpRestricted = true;
        _backupPlanList = nlohmann::json::array();
        for (const BackupSchedule& plan : BackupSchedule::getList(db, user.getLanguage()))
            _backupPlanList.push_back(static_cast<nlohmann::json>(plan));
    }

    {
        // The user's own reseller contracts, marked deleted or not.
        auto s = db.prepare((std::string("SELECT HOSTINGCONTRACTS.*, HOSTINGPLANS.*, LAC_ENABLED FROM ")
                             + SqlParts::contractPermissionSet()
                             + ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) LEFT JOIN LAC ON "
                               "(HC_ID=LAC_CONTRACTID) WHERE PERM.CP_OBJECTID=HC_ID AND HC_CUSTOMERID=:1 AND "
                               "(HC_MAXCUSTOMERS <> 0 OR (HC_MAXCUSTOMERS IS NULL AND HP_MAXCUSTOMERS <> 0))")
                                .c_str());
        // The statement needs no sixth value: HC_CUSTOMERID=:1 reads the first one of the scope,
        // the customer id.
        const Scope scope(user, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT);
        scope.bind(*s);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            // The contract's own value, else its plan's; a NULL plan column
            // reads as 0.
            auto value = [row](const char* suffix) -> int64_t {
                // A 0 in the contract is a value of its own and hides the plan's: HC_API 0 with
                // HP_API 1 gives 0, while HC_API NULL gives 1. A contract without a plan has only
                // NULL in the joined HP_ columns, so its unset values read as 0.
                const std::string hc = std::string("HC_") + suffix, hp = std::string("HP_") + suffix;
                if (!row->isNull(hc.c_str()))
                    return row->int64(hc.c_str());
                return row->isNull(hp.c_str()) ? 0 : row->int64(hp.c_str());
            };
            // Any value but 0 grants, so a count such as 5 and a -1 both switch the flag on. A 0
            // leaves the flag as it was, which keeps what another contract gave.
            auto grant = [&value](bool& flag, const char* suffix) {
                if (value(suffix) != 0)
                    flag = true;
            };
            grant(_api, "API");
            grant(_apps, "APPS");
            grant(_manualBackup, "BACKUP_MANUAL");
            grant(_cgi, "CGI");
            grant(_cron, "CRONJOBS");
            if (!row->isNull("LAC_ENABLED") && row->int64("LAC_ENABLED") == 1)
                _lac = true;
            grant(_databases, "DATABASES");
            if (value("DBEXTACCESS") == 1)
                _dbExtAccess = true;
            grant(_dns, "DNSEDIT");
            grant(_dynDns, "DYNDNS");
            grant(_extDomains, "EXTDOMAINS");
            grant(_mail, "MAILADDRS");
            grant(_minisites, "MINISITES");
            grant(_php, "PHP");
            grant(_phpRestricted, "PHP_RESTRICTED");
            if (value("RESALEABLE") == 1)
                _resale = true;
            grant(_ssi, "SSI");
            grant(_sitebuilder, "SITEBUILDER_CFGID");
            grant(_subdomains, "SUBDOMAINS");
            grant(_tls, "SSL");
            // SSL is a level: 1 gives TLS alone, 2 gives TLS through the grant above and its
            // management as well. So _tlsManagement is never set without _tls.
            if (value("SSL") == 2)
                _tlsManagement = true;
            grant(_webspace, "WEBSPACE");
            const int64_t shell = value("SHELLACCESS");
            // Keeps the highest level: contracts with 1 and then 2 end at 2. Values above 3 are
            // skipped, as maxShell() has no name for them.
            if (shell > _shell && shell <= 3)
                _shell = static_cast<uint8_t>(shell);
            const int64_t limit = value("MAILLIMIT_HOUR");
            if (limit >= 0) {
                _mailLimitAvailable = true;
                // The largest limit wins: 100 and then 500 gives 500. Once a -1 has been seen, the
                // first test fails and a later 200 changes nothing.
                if (_mailLimit >= 0 && _mailLimit < limit)
                    _mailLimit = limit;
            } else if (limit == -1) {
                _mailLimit = -1;
            }
        }
    }

    if (_sitebuilder) {
        _sitebuilderList = nlohmann::json::array();
        struct Extension {
            uint64_t id;
            std::string name;
        };
        std::vector<Extension> found;
        {
            auto s = db.prepare("SELECT E_ID, E_NAME FROM EXTENSIONS WHERE E_FOUND=1 AND E_HIDDEN=0 AND "
                                "E_TYPE='sitebuilder' ORDER BY E_NAME, E_ID");
            s->execute();
            while (DB::Row* row = s->fetchRow())
                found.push_back({row->uint64("E_ID"), row->string("E_NAME") ? row->string("E_NAME") : ""});
        }
        for (const Extension& e : found) {
            nlohmann::json configs = nlohmann::json::array();
            auto s = db.prepare("SELECT EC_NAME FROM EXTENSIONCONFIGS WHERE EC_EXTENSIONID=:1 ORDER BY EC_NAME");
            uint64_t id = e.id;
            s->bindUInt64(&id);
            s->execute();
            while (DB::Row* row = s->fetchRow())
                configs.push_back(row->string("EC_NAME") ? row->string("EC_NAME") : "");
            // An extension without a configuration offers nothing to pick.
            if (!configs.empty())
                _sitebuilderList.push_back({{"name", e.name}, {"configs", std::move(configs)}});
        }
        // The feature is withdrawn only when no extension was found. If some exist but none has a
        // configuration, the flag stays on with an empty list.
        if (found.empty())
            _sitebuilder = false;
    }
}

std::string TemplateFeatures::maxShell() const
{
    switch (_shell) {
    case 1:
        return "scponly";
    case 2:
        return "shell";
    case 3:
        return "webShell";
    default:
        return "no";
    }
}

// Writes only what is granted, so a missing key means no. A reseller without servers whose single
// contract has PHP 1 and 0 or NULL elsewhere gets php true and mailLimit 0, since a limit of 0
// counts as available, and no maxShell.
TemplateFeatures::operator nlohmann::json() const
{
    nlohmann::json j = nlohmann::json::object();
    const struct {
        const char* key;
        bool on;
    } flags[] = {{"api", _api},
                 {"apps", _apps},
                 {"cgi", _cgi},
                 {"cron", _cron},
                 {"databases", _databases},
                 {"dbExtAccess", _dbExtAccess},
                 {"dns", _dns},
                 {"dynDns", _dynDns},
                 {"extDomains", _extDomains},
                 {"lac", _lac},
                 {"mail", _mail},
                 {"manualBackup", _manualBackup},
                 {"minisites", _minisites},
                 {"php", _php},
                 {"phpRestricted", _phpRestricted},
                 {"resale", _resale},
                 {"tls", _tls},
                 {"tlsManagement", _tlsManagement},
                 {"ssi", _ssi},
                 {"subdomains", _subdomains},
                 {"webspace", _webspace}};
    for (const auto& f : flags)
        if (f.on)
            j[f.key] = true;
    if (_mailLimitAvailable)
        j["mailLimit"] = _mailLimit;
    if (_shell != 0)
        j["maxShell"] = maxShell();
    if (_backupPlans)
        j["backupPlans"] = _backupPlanList.is_array() ? _backupPlanList : nlohmann::json::array();
    if (_sitebuilder)
        j["sitebuilders"] = _sitebuilderList.is_array() ? _sitebuilderList : nlohmann::json::array();
    return j;
}

} // namespace Objects
