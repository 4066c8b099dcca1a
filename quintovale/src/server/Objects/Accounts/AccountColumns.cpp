// The part of saving a contract that turns its properties into the columns
// the rule table cannot express: coded values, references to subdomains and
// site-builder configurations, the encrypted statistics password, the log
// rotation and the status word, with the checks that belong to them.

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/ContractStatus.h"

#include "common/Crypt.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Plans/Template.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Objects {

namespace {

const char* const kNull = nullptr;

// The stored form of an unlimited number of site-builder sites: the column
// is unsigned.
const int kUnlimitedSiteBuilderSites = 100000000;

// The column holds the encrypted form: Base64 of the password padded to
// whole 8-byte blocks.
const size_t kStatsPasswordColumnWidth = 64;

ContractStatus::State statusCode(const std::string& status)
{
    if (status == "locked")
        return ContractStatus::State::Locked;
    if (status == "suspended")
        return ContractStatus::State::Suspended;
    return ContractStatus::State::Active;
}

} // namespace

void Account::checkLacValues()
{
    const std::string invalid = I18n::gettext(language, "Invalid value");
    struct LacValue {
        const char* joined;
        const char* name;
        bool zero;
    } const values[] = {{"lac_cpuWeight", "cpuWeight", _lacCpuWeight == 0},
                        {"lac_cpuMax", "cpuMax", _lacCpuMax == 0},
                        {"lac_memMax", "memMax", _lacMemMax == 0},
                        {"lac_tasksMax", "tasksMax", _lacTasksMax == 0}};
    for (const auto& v : values)
        if (isModified(v.joined) && v.zero)
            setError(v.name, std::vector<const char*>{"lac", v.name}, invalid);
    if (isModified("php") && _lacEnabled && (isNull("php") || _php != "FastCGI"))
        setError("php", std::vector<const char*>{},
                 I18n::gettext(language, "Must be set to 'FastCGI' when LAC is enabled"));
    if (!_lacEnabled) {
        // The CPU values reach the web server without a container too; these
        // two exist only inside one.
        for (const char* name : {"memMax", "tasksMax"})
            if (isModified(std::string("lac_") + name))
                setError(name, std::vector<const char*>{"lac", name}, "Property can only be edited when LAC is enabled");
    }
}

void Account::siteBuilderColumns(DB::Connection& db, ColumnValues& values)
{
    if (isModified("sitebuilder_software") && _sbSites != 0) {
        if (isNull("sitebuilder_software")) {
            values["HC_SITEBUILDER_CFGID"] = kNull;
        } else {
            auto s =
                db.prepare("SELECT EC_ID FROM EXTENSIONCONFIGS, EXTENSIONS WHERE EC_NAME=:1 AND EC_EXTENSIONID=E_ID "
                           "AND E_FOUND=1 AND E_HIDDEN=0 AND E_TYPE='sitebuilder'");
            s->bindString(_sbSoftware.c_str());
            s->execute();
            if (DB::Row* row = s->fetchRow())
                values["HC_SITEBUILDER_CFGID"] = static_cast<unsigned long>(row->uint64("EC_ID"));
            else
                setError("software", std::vector<const char*>{"sitebuilder", "software"},
                         I18n::gettext(language, "Invalid or unknown software selected"));
        }
    }
    if (isModified("sitebuilder_sites") && _sbSites == -1)
        values["HC_SITEBUILDER_LIMIT"] = kUnlimitedSiteBuilderSites;
}

void Account::codedColumns(DB::Connection& db, ColumnValues& values)
{
    const std::vector<const char*> top;
    const std::string invalidInput = I18n::gettext(language, "Invalid input");
    if (_templateId)
        values["HC_PLANID"] = static_cast<unsigned long>(_templateId);
    else
        values["HC_PLANID"] = kNull;
    if (!_tls)
        _tlsManagement = false;
    if (isNull("php"))
        values["HC_PHP"] = kNull;
    else if (isModified("php"))
        values["HC_PHP"] = props::phpCode(_php);

    // A subdomain name from the input counts only among the customer's own
    // domains: another customer's host must not become this contract's.
    auto subdomainOf = [&](const std::string& name, const std::string& lang, uint64_t contractId, const char* field,
                           const std::vector<const char*>& path, const char* column) {
        try {
            const auto ids = HostNames::getIdsByName(db, static_cast<uint32_t>(_customerId), name, lang, false,
                                                     contractId);
            values[column] = static_cast<unsigned long>(ids.second);
        } catch (const std::runtime_error&) {
            setError(field, path, invalidInput);
        }
    };
    if (isModified("primaryDomain")) {
        if (isNull("primaryDomain"))
            values["HC_MAINDOMAIN"] = kNull;
        else
            subdomainOf(_primaryDomain, language, _id, "primaryDomain", top, "HC_MAINDOMAIN");
    }
    if (isModified("stats_software")) {
        if (isNull("stats_software")) {
            _statsSoftware.clear();
            values["HC_STATSSOFTWARE"] = kNull;
        } else if (_statsSoftware == "Webalizer") {
            values["HC_STATSSOFTWARE"] = 1;
        } else if (_statsSoftware == "AWStats") {
            values["HC_STATSSOFTWARE"] = 2;
        }
    }
    if (isModified("stats_subdomain"))
        subdomainOf(_statsSubdomain, "en", 0, "subdomain", {"stats", "subdomain"}, "HC_STATSSUBDOMAINID");
    if (isModified("stats_password")) {
        std::string stored = Crypt::encrypt(_statsPassword);
        // A longer one would be cut by the column and never decrypt again.
        if (stored.size() > kStatsPasswordColumnWidth)
            setError("password", std::vector<const char*>{"stats", "password"}, invalidInput);
        else
            values["HC_STATSPASSWD"] = std::move(stored);
    }
    if (isModified("stats_software") && !_statsSoftware.empty()) {
        const std::string missing = I18n::gettext(language, "Missing input");
        if (_statsSubdomain.empty())
            setError("subdomain", std::vector<const char*>{"stats", "subdomain"}, missing);
        if (_statsUser.empty())
            setError("user", std::vector<const char*>{"stats", "user"}, missing);
        if (_statsPassword.empty())
            setError("password", std::vector<const char*>{"stats", "password"}, missing);
    }
    // Both share the column: a change of the management alone is stored
    // too, or the change would be answered and lost (and a reseller's lost
    // management would stay with the contracts below it).
    if (isNull("tls"))
        values["HC_SSL"] = kNull;
    else if (isModified("tls") || isModified("tlsManagement"))
        values["HC_SSL"] = _tls ? (_tlsManagement ? 2 : 1) : 0;
    if (isNull("shell"))
        values["HC_SHELLACCESS"] = kNull;
    else if (isModified("shell"))
        values["HC_SHELLACCESS"] = props::shellCode(_shell);
    if (_subdomains == 0) {
        values["HC_DNSEDIT"] = kNull;
        values["HC_DYNDNS"] = kNull;
    } else if (!_dns) {
        values["HC_DYNDNS"] = kNull;
    }
}

void Account::logRotateColumns(ColumnValues& values)
{
    struct Pair {
        const char* first;  // joined name of the first choice
        const char* second; // joined name of the other one
        const char* typeColumn;
        const char* valueColumn;
    };
    const std::string exclusive = I18n::gettext(language, "Mutually exclusive property set");
    auto choose = [&](const Pair& p, const std::function<void()>& first, const std::function<void()>& second) {
        const bool a = isModified(p.first), b = isModified(p.second);
        if (a && b) {
            for (const char* joined : {p.first, p.second})
                setErrorNS(std::string(joined).substr(std::string("logrotate_").size()), {"logrotate"}, exclusive);
            return;
        }
        if (isNull(p.first) || isNull(p.second)) {
            values[p.typeColumn] = kNull;
            values[p.valueColumn] = kNull;
        } else if (a) {
            first();
        } else if (b) {
            second();
        }
    };
    choose({"logrotate_rotateSize", "logrotate_rotateInterval", "HC_LR_CONDTYPE", "HC_LR_CONDVALUE"},
           [&] {
               values["HC_LR_CONDTYPE"] = 1;
               values["HC_LR_CONDVALUE"] = static_cast<unsigned long>(_rotateSize);
           },
           [&] {
               values["HC_LR_CONDTYPE"] = 0;
               values["HC_LR_CONDVALUE"] = props::intervalCode(_rotateInterval);
           });
    choose({"logrotate_keepCount", "logrotate_keepDays", "HC_LR_DELTYPE", "HC_LR_DELVALUE"},
           [&] {
               values["HC_LR_DELTYPE"] = 0;
               values["HC_LR_DELVALUE"] = static_cast<unsigned long>(_keepCount);
           },
           [&] {
               values["HC_LR_DELTYPE"] = 1;
               values["HC_LR_DELVALUE"] = static_cast<unsigned long>(_keepDays);
           });
}

void Account::statusWordColumn(ColumnValues& values)
{
    const bool web = isModified("status_webspace"), ftp = isModified("status_ftp"), mail = isModified("status_email");
    if (!web && !ftp && !mail)
        return;
    // A status still waiting for its agent stays pending.
    _webPending = _webPending || web;
    _ftpPending = _ftpPending || ftp;
    _mailPending = _mailPending || mail;
    using Service = ContractStatus::Service;
    ContractStatus word;
    word.set(Service::Webspace, statusCode(_statusWebspace), _webPending);
    word.set(Service::Mail, statusCode(_statusEmail), _mailPending);
    word.set(Service::Ftp, statusCode(_statusFtp), _ftpPending);
    values["HC_LOCKED_V3"] = static_cast<unsigned long>(word.word());
}

} // namespace Objects
