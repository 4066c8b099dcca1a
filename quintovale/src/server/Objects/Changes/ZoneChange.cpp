// Storing a zone: the name's uniqueness, binding and unbinding its DNS
// template, the DNSSEC key step and the journal entries that tell the name
// servers, around the zone's own row write.

#include "server/Objects/Changes/ZoneChange.h"

#include "server/Objects/Hosts/Domain.h"

#include "server/Dns/Dane.h"
#include "server/Dns/DnsLog.h"
#include "server/Dns/DnssecKey.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Objects {

namespace {

constexpr DbLog::Event kZoneAdded = LogEvents::ZONE_ADDED;
constexpr DbLog::Event kZoneEdited = LogEvents::ZONE_EDITED;

// The names a zone lies below: each parent down to the last label
// ("a.b.test" gives "b.test" and "test").
std::vector<std::string> parentNames(const std::string& name)
{
    std::vector<std::string> out;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
        out.push_back(name.substr(dot + 1));
    return out;
}

// A LIKE pattern for every name below `name`; both dialects escape with a
// backslash.
std::string belowPattern(const std::string& name)
{
    std::string out = "%.";
    for (char c : name) {
        if (c == '\\' || c == '%' || c == '_')
            out += '\\';
        out += c;
    }
    return out;
}

// Whether a zone of someone outside the owner's part of the customer tree
// lies above or below `name`. The web server picks the first host of a
// name, so a customer who got "shop.b.test" under another customer's
// "b.test" (or "test" above it) would take that customer's hosts; a name
// that is a host of such a zone lies below it and is caught the same way.
// The owner is the customer of the contract that will hold the zone, not
// the caller: the provider or a reseller acting for a customer sees the
// whole tree below itself, and the customer would still get the names.
bool foreignZoneNested(DB::Connection& db, const std::string& name, uint64_t owner)
{
    const std::vector<std::string> parents = parentNames(name);
    const std::string pattern = belowPattern(name);
    std::string sql = "SELECT D_ID FROM DOMAINS LEFT JOIN HOSTINGCONTRACTS ON HC_ID=D_CONTRACTID WHERE "
                      "(D_NAME LIKE :2";
    if (!parents.empty()) {
        sql += " OR D_NAME IN (";
        for (size_t i = 0; i < parents.size(); ++i)
            sql += (i ? ", :" : ":") + std::to_string(i + 3);
        sql += ")";
    }
    sql += ") AND (HC_CUSTOMERID IS NULL OR HC_CUSTOMERID NOT IN (SELECT C.CUST_ID FROM CUSTOMERS C, CUSTOMERS U "
           "WHERE U.CUST_ID=:1 AND C.CUST_IDLEFT>=U.CUST_IDLEFT AND C.CUST_IDRIGHT<=U.CUST_IDRIGHT))";
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&owner);
    s->bindString(pattern.c_str());
    for (const auto& p : parents)
        s->bindString(p.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

} // namespace

void ZoneChange::save(DB::Connection& db, const UserInfo& user)
{
    Domain& z = _zone;
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    const Account& owner = z.getAccount(db);
    const bool isNew = z._id == 0;
    if (isNew) {
        uint64_t contract = owner.getId();
        auto s = db.prepare("SELECT D_ID FROM DOMAINS WHERE D_NAME=:1 AND (D_ENABLED=1 OR D_CONTRACTID <> :2)");
        s->bindString(z._punycode.c_str());
        s->bindUInt64(&contract);
        s->execute();
        const bool taken = s->fetchRow() != nullptr;
        s.reset();
        if (taken || foreignZoneNested(db, z._punycode, owner.getCustomerId())) {
            z.errors["domain"] = "Domain " + z._domain + " already exists";
            throw Domain::InputException(z.errors);
        }
    }

    Domain::Columns columns;
    bool unbind = false, add = false;
    if (z.isModified("dnsTemplate")) {
        const uint64_t oldTemplate = z._templateId;
        if (z.isNull("dnsTemplate")) {
            z._templateId = 0;
            z._dnsTemplate.clear();
            columns["D_DNSSETID"] = static_cast<const char*>(nullptr);
            columns["D_SERIAL"] = static_cast<const char*>(nullptr);
            unbind = oldTemplate != 0;
        } else {
            z.loadDnsTemplate(db, user);
            unbind = oldTemplate != 0 && oldTemplate != z._templateId;
            columns["D_DNSSETID"] = static_cast<unsigned long>(z._templateId);
            columns["D_SERIAL"] = static_cast<unsigned long>(z._dnsSerial);
            add = true;
        }
    }

    // A new serial for a zone that stays bound is the zone's own value: it
    // is written and sent, not accepted and dropped.
    const bool newSerial = !isNew && !add && z._templateId != 0 && z.isModified("dnsSerial");
    if (newSerial)
        columns["D_SERIAL"] = static_cast<unsigned long>(z._dnsSerial);

    Domain::KeyList pending;
    if (z._dnssecCapable && z._templateId != 0)
        pending = z.dnssecKeyStep(db, user);

    // The removal goes to the name servers of the template still stored in
    // the row, so it is journalled before the row changes.
    if (!isNew && unbind)
        DnsLog::domainDelete(db, static_cast<unsigned long>(z._id));
    z.throwOnError();

    if (isNew) {
        z.insertRow(db, columns, owner.getId());
        DB::logfCommitted(db, Log::INFO, "Domain '%s' successfully added.", z._domain.c_str());
        DbLog::log(db, user, kZoneAdded, DbLog::LEVEL_INFO, "Domain added", z._domain);
    } else {
        z.updateRow(db, columns);
        DB::logfCommitted(db, Log::INFO, "Domain '%s' successfully edited.", z._domain.c_str());
        DbLog::log(db, user, kZoneEdited, DbLog::LEVEL_INFO, "Domain edited", z._domain);
    }

    z.storeKeys(db, pending);

    if (add)
        DnsLog::domainAdd(db, static_cast<unsigned long>(z._id), static_cast<unsigned long>(z._templateId));
    else if (z._templateId != 0 &&
             (newSerial || z.isModified("dnssec_enabled") || !z._addKeys.empty() || !z._delKeys.empty()))
        DnsLog::domainUpdate(db, static_cast<unsigned long>(z._id), nullptr);
    // A zone that starts or stops being signed gains or loses the mail
    // servers' TLSA records: unsigned, no sender could trust them.
    const bool daneChanged = !isNew && z.isModified("dnssec_enabled") && Dane::sync(db);
    // A new zone concerns its template's name servers; a change of the
    // zone's own settings may move it to others: all of them learn of it.
    if (isNew ? z._templateId != 0 : (z.needDnsUpdate() || daneChanged))
        DnsLog::updateAfterCommit(ContractSends::of(tx, db), isNew ? z._templateId : 0);
    tx.commit();
}

} // namespace Objects
