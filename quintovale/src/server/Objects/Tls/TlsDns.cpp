/*
 * Proves control of a certificate's wildcard names by keeping TXT records in the customer's own
 * zones. dnsNames reduces the certificate's names to the ones proven this way, and zoneOf turns
 * each into a zone and a host within it; nearly everything else builds on these two.
 * storeChallenges writes the module's values and has them pushed after the commit, pending tells
 * whether the journal still holds changes of those hosts, and removeRecords takes the records
 * away. What passes between these calls lives in the database alone, so each call resolves zones
 * and host rows afresh.
 */
#include "server/Objects/Tls/TlsDns.h"

#include "common/RrTypes.h"
#include "server/Dns/DnsLog.h"
#include "server/Dns/ReservedName.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDv.h"
#include "server/Objects/Tls/TlsJob.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

namespace Objects {

namespace {

using json = nlohmann::json;

const char* const kLabel = "_acme-challenge";

std::string lowered(std::string s)
{
    StringUtil::toLower(s);
    return s;
}

// Labels of letters, digits and "-", as a name of a certificate is.
bool hostNameOk(const std::string& s)
{
    // The dot tests rule out empty labels ("a..b", ".a", "a."), so the loop below has only
    // characters and label lengths left to check.
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos)
        return false;
    size_t label = 0;
    for (unsigned char c : s) {
        if (c == '.') {
            label = 0;
            continue;
        }
        if (!std::isalnum(c) && c != '-')
            return false;
        // The count starts again after each dot, so the 64th character of one label fails while a
        // long name of short labels passes.
        if (++label > 63)
            return false;
    }
    return true;
}

// A TXT value as an authority asks for it: the base64url digest of the key
// authorization. Nothing else may reach a zone.
bool txtValueOk(const std::string& s)
{
    // One character string of a TXT record holds at most 255 bytes; a value within that never has
    // to be split.
    if (s.empty() || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

// Runs fn in the caller's transaction, or in one of its own.
template <typename Fn> void inTransaction(DB::Connection& conn, Fn fn)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    fn();
    // Reached only when fn returns: an exception such as RefusedChallenge skips the commit for the
    // hosts already handled in the same run as well.
    tx.commit();
}

// The name servers get the records once they stand: inside the caller's
// transaction (the booking of a module's answer) the push would send rows a
// rollback takes back, and a run again would send them twice.
void pushAfterCommit(DB::Connection& conn, const std::set<uint64_t>& templates)
{
    // The callback holds its own copy of the connection object, as it may run after this function
    // has returned; mutable lets updateDns use that copy.
    for (uint64_t t : templates)
        DB::Transaction::whenCommitted(conn, [conn, t]() mutable { DnsLog::updateDns(conn, t); });
}

// A challenge host together with the state of its row when it was looked up. The row may be
// missing or be the customer's own, so users test found and internal before they touch anything.
struct Host {
    TlsDns::Zone zone;
    ReservedName::Found found;
};

// The challenge hosts of the certificate's DNS-validated names whose zone
// is still the customer's.
std::vector<Host> hostsOf(DB::Connection& conn, const TlsCert& cert)
{
    std::vector<Host> out;
    for (const auto& name : TlsDns::dnsNames(cert.getNames())) {
        TlsDns::Zone zone;
        std::string reason;
        // A name whose zone was removed or moved to another customer is passed over without an
        // error, so cleaning up and polling go on for the remaining names.
        if (!TlsDns::zoneOf(conn, cert.getCustomerId(), name, zone, reason))
            continue;
        out.push_back({zone, ReservedName::lookUp(conn, zone.id, zone.host, RR_TXT)});
    }
    return out;
}

} // namespace

// Lower case and the set make "*.Example.org" and "*.example.org" one entry. Names without a
// leading "*." add nothing, so a certificate without wildcards gives an empty set.
std::set<std::string> TlsDns::dnsNames(const std::vector<std::string>& certNames)
{
    std::set<std::string> out;
    for (const auto& n : certNames)
        if (n.rfind("*.", 0) == 0)
            out.insert(lowered(n.substr(2)));
    return out;
}

json TlsDns::methods(const std::vector<std::string>& certNames)
{
    const std::set<std::string> dns = dnsNames(certNames);
    json v = json::object();
    for (const auto& n : certNames) {
        const std::string id = n.rfind("*.", 0) == 0 ? n.substr(2) : n;
        v[id] = dns.count(lowered(id)) ? "dns" : "file";
    }
    return v;
}

bool TlsDns::zoneOf(DB::Connection& conn, uint64_t customerId, const std::string& name, Zone& zone,
                    std::string& reason)
{
    const std::string wanted = lowered(name);
    if (!hostNameOk(wanted)) {
        reason = "is no host name";
        return false;
    }
    // The most specific zone decides: a name under another customer's zone
    // is not ours to prove, even when a zone of ours lies above it.
    for (size_t at = 0;;) {
        // For "a.b.example.com" the suffixes tried are the full name, "b.example.com" and
        // "example.com"; "com" has no dot and is never queried.
        const std::string suffix = wanted.substr(at);
        if (suffix.find('.') != std::string::npos) {
            auto st = conn.prepare("SELECT D_ID, D_NAME, D_DNSSETID, HC_CUSTOMERID, DT_PRISRV FROM DOMAINS LEFT JOIN "
                                   "HOSTINGCONTRACTS ON (HC_ID=D_CONTRACTID) LEFT JOIN DNSTEMPLATES ON "
                                   "(DT_ID=D_DNSSETID) WHERE D_NAME=:1 AND D_ENABLED=1 ORDER BY D_ID");
            st->bindString(suffix.c_str());
            st->execute();
            bool any = false;
            while (DB::Row* row = st->fetchRow()) {
                any = true;
                // Several enabled rows may carry one name, so a row of another customer or without
                // a primary server is skipped, not final. Among the usable rows the lowest D_ID
                // wins, which gives repeated calls the same zone.
                if (row->isNull("HC_CUSTOMERID") || row->uint64("HC_CUSTOMERID") != customerId)
                    continue;
                if (row->isNull("D_DNSSETID") || row->isNull("DT_PRISRV"))
                    continue;
                zone.id = row->uint64("D_ID");
                zone.templateId = row->uint64("D_DNSSETID");
                zone.name = suffix;
                // With "a.b.example.com" found in zone "example.com", at is 4 and the first 3
                // characters, "a.b", remain: the host is "_acme-challenge.a.b". When the name is
                // the zone itself, at is 0 and the bare label is used.
                const std::string rel = at == 0 ? std::string() : wanted.substr(0, at - 1);
                zone.host = rel.empty() ? kLabel : std::string(kLabel) + "." + rel;
                return true;
            }
            // Rows existed but none was usable: the walk ends here instead of going up to a parent
            // zone.
            if (any) {
                reason = "lies in the zone " + suffix + ", which is not one of the customer's zones on this panel's "
                         "name servers";
                return false;
            }
        }
        const size_t dot = wanted.find('.', at);
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    reason = "lies in no zone of this panel";
    return false;
}

std::string TlsDns::refusal(DB::Connection& conn, const TlsCert& cert)
{
    for (const auto& name : dnsNames(cert.getNames())) {
        Zone zone;
        std::string reason;
        // The name is cut to 253 characters because zoneOf also refuses names for being too long,
        // and those would otherwise swell the message.
        if (!zoneOf(conn, cert.getCustomerId(), name, zone, reason))
            return "Wildcard names need DNS validation: " + name.substr(0, 253) + " " + reason;
        const ReservedName::Found found = ReservedName::lookUp(conn, zone.id, zone.host, RR_TXT);
        // A row that is found but not internal belongs to the customer; storeChallenges would
        // refuse it too, so the job can learn of it before an order is made.
        if (found.found && !found.internal)
            return "Wildcard names need DNS validation: " + zone.host + "." + zone.name +
                   " is a host of the customer's own";
    }
    return std::string();
}

bool TlsDns::storeChallenges(DB::Connection& conn, const TlsCert& cert, const json& validations)
{
    if (!validations.is_array())
        throw TlsDv::RefusedChallenge("Validations from the certificate module are not a list");
    const std::set<std::string> dns = dnsNames(cert.getNames());
    // Zone host to its zone and the values to publish; all checked first.
    std::map<std::string, std::pair<Zone, std::set<std::string>>> wanted;
    for (const auto& authz : validations) {
        if (!authz.is_object() || !authz.contains("challenges") || !authz["challenges"].is_array())
            continue;
        auto domain = authz.find("domain");
        if (domain == authz.end() || !domain->is_string())
            continue;
        const std::string name = lowered(domain->get<std::string>());
        if (!dns.count(name))
            continue; // validated by a file
        for (const auto& ch : authz["challenges"]) {
            // A missing method yields null, which differs from "dns"; other kinds of challenge are
            // skipped here, not refused.
            if (!ch.is_object() || ch.value("method", json()) != "dns")
                continue;
            const json rrtype = ch.value("rrtype", json());
            const json record = ch.value("record", json());
            const json contents = ch.value("contents", json());
            // From here on a mismatch refuses the whole answer. The record must be the bare label
            // with its trailing dot, since the rest of the host comes from zoneOf and not from the
            // module.
            if (!rrtype.is_string() || lowered(rrtype.get<std::string>()) != "txt" || record != "_acme-challenge." ||
                !contents.is_string() || !txtValueOk(contents.get<std::string>()))
                throw TlsDv::RefusedChallenge("DNS validation other than a " + std::string(kLabel) +
                                              " TXT value from the certificate module");
            Zone zone;
            std::string reason;
            if (!zoneOf(conn, cert.getCustomerId(), name, zone, reason))
                throw TlsDv::RefusedChallenge("DNS validation for " + name + ", which " + reason);
            // A wildcard and its base name may each bring a value for the same host. Both land in
            // one slot, such as "7/_acme-challenge" for zone 7, and both must be published; the
            // inner set drops equal values.
            auto& slot = wanted[std::to_string(zone.id) + "/" + zone.host];
            slot.first = zone;
            slot.second.insert(contents.get<std::string>());
        }
    }
    if (wanted.empty())
        return false;
    std::set<uint64_t> templates;
    inTransaction(conn, [&] {
        for (const auto& [key, entry] : wanted) {
            const Zone& zone = entry.first;
            // Looked up inside the transaction, since the checks above resolved only the zone and
            // not who owns the host.
            const ReservedName::Found found = ReservedName::lookUp(conn, zone.id, zone.host, RR_TXT);
            if (found.found && !found.internal)
                throw TlsDv::RefusedChallenge("DNS validation through " + zone.host + "." + zone.name +
                                              ", which is a host of the customer's own");
            const uint64_t hostId = found.found ? found.hostId : ReservedName::addHost(conn, zone.id, zone.host, zone.host);
            std::set<std::string> have;
            {
                const uint32_t txt = RR_TXT;
                auto st = conn.prepare("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND "
                                       "DD_TYPE=:3");
                st->bindUInt64(&zone.id);
                st->bindString(zone.host.c_str());
                st->bindUInt32(&txt);
                st->execute();
                while (DB::Row* row = st->fetchRow())
                    have.insert(row->isNull("DD_DATA1") ? std::string() : std::string(row->string("DD_DATA1")));
            }
            bool added = false;
            // Values already in the zone are left alone, so a repeated answer from the module adds
            // no second row and causes no journal entry.
            for (const auto& value : entry.second)
                if (!have.count(value)) {
                    ReservedName::addRecord(conn, zone.id, zone.host, RR_TXT, value);
                    added = true;
                }
            if (added || !found.found) {
                DnsLog::subdomainUpdate(conn, hostId, uint32_t(RR_TXT));
                templates.insert(zone.templateId);
            }
        }
    });
    pushAfterCommit(conn, templates);
    // False also when every value was already there: nothing was written, and no push was
    // scheduled.
    return !templates.empty();
}

bool TlsDns::pending(DB::Connection& conn, const TlsCert& cert)
{
    for (const auto& h : hostsOf(conn, cert)) {
        // Hosts without an internal row carry no change of ours to wait for.
        if (!h.found.found || !h.found.internal)
            continue;
        auto st = conn.prepare("SELECT COUNT(*) AS N FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_OBJID=:1 AND "
                               "OL_SRVTYPE=1");
        st->bindUInt64(&h.found.hostId);
        st->execute();
        if (DB::Row* row = st->fetchRow(); row && row->uint64("N") != 0)
            return true;
    }
    return false;
}

void TlsDns::push(DB::Connection& conn, const TlsCert& cert)
{
    std::set<uint64_t> templates;
    // Several hosts may share a template; the set has each one pushed once.
    for (const auto& h : hostsOf(conn, cert))
        if (h.found.found && h.found.internal)
            templates.insert(h.zone.templateId);
    for (uint64_t t : templates)
        DnsLog::updateDns(conn, t);
}

void TlsDns::nameServerConfirmed(DB::Connection& conn)
{
    // The count covers all jobs in this state, not just those of the zone confirmed; with none
    // waiting, the driver is left asleep.
    const uint32_t waiting = TlsJob::STATE_PREPARE_VALIDATION;
    auto st = conn.prepare("SELECT COUNT(*) AS N FROM TLSJOBS WHERE TJ_STATUS=:1");
    st->bindUInt32(&waiting);
    st->execute();
    if (DB::Row* row = st->fetchRow(); row && row->uint64("N") != 0)
        TlsJob::wakeDriver();
}

void TlsDns::removeRecords(DB::Connection& conn, const TlsCert& cert)
{
    // A name that another certificate's order in progress proves the same
    // way keeps its records (the values are not told apart by order); the
    // last order to end takes them away.
    std::vector<Host> hosts;
    for (auto& h : hostsOf(conn, cert)) {
        const uint64_t certId = cert.getId();
        // Looks at jobs of other certificates with a status from 0 to 4, and at their wildcard
        // names only. The LIKE pattern ensures the two characters that substr cuts off below.
        auto st = conn.prepare("SELECT SCD_NAME FROM TLSJOBS, SSLCERTDOMAINS WHERE TJ_SSLID=SCD_SSLID AND TJ_SSLID<>:1 "
                               "AND TJ_STATUS>=0 AND TJ_STATUS<5 AND SCD_NAME LIKE '*.%'");
        st->bindUInt64(&certId);
        st->execute();
        bool shared = false;
        while (DB::Row* row = st->fetchRow()) {
            Zone other;
            std::string reason;
            const std::string name = lowered(std::string(row->string("SCD_NAME")).substr(2));
            // Zone and host are compared, not names, as these decide which rows the delete hits.
            // The other name is resolved for this certificate's customer, so one in a foreign zone
            // never counts as shared.
            shared = shared || (zoneOf(conn, cert.getCustomerId(), name, other, reason) && other.id == h.zone.id &&
                                other.host == h.zone.host);
        }
        if (!shared)
            hosts.push_back(std::move(h));
    }
    std::set<uint64_t> templates;
    inTransaction(conn, [&] {
        for (const auto& h : hosts) {
            if (!h.found.found || !h.found.internal)
                continue;
            {
                const uint32_t txt = RR_TXT;
                // Deletes by host and type without regard to the value, which is why shared hosts
                // had to be sorted out beforehand.
                auto st = conn.prepare("DELETE FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=:3");
                st->bindUInt64(&h.zone.id);
                st->bindString(h.zone.host.c_str());
                st->bindUInt32(&txt);
                st->execute();
            }
            // Runs after the records are deleted; only zones for which it reports a change are
            // pushed.
            if (ReservedName::remove(conn, h.zone.id, h.zone.host, RR_TXT))
                templates.insert(h.zone.templateId);
        }
    });
    pushAfterCommit(conn, templates);
}

} // namespace Objects
