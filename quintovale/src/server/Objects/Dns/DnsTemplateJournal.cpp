// The zone journal of a template save: every enabled zone of the template
// is added to a new secondary, taken off a removed one and re-sent to its
// primary, and a new default record TTL re-sends the zones' hosts. The push
// itself is the caller's (needDnsUpdate).

#include "server/Objects/Dns/DnsTemplate.h"

#include "server/Dns/DnsLog.h"

#include "common/RrTypes.h"

#include "libtessel/DB/DB.h"

#include <algorithm>

namespace Objects {

namespace {

using Entry = DnsTemplate::SecondaryServer;

// The cast is unchecked, so each element handed in must really be a SecondaryServer. The pointer
// is borrowed and does not keep the element alive.
const Entry* dtEntry(const std::shared_ptr<basic_Object>& element)
{
    return static_cast<const Entry*>(element.get());
}

} // namespace

// Entries are paired by id text, not by slot, so a mere reorder yields no change. With A and B
// stored and B and C now, B is compared field by field, C comes out as ADDED and A as REMOVED.
// Removals follow all additions and changes.
std::vector<DnsTemplate::SecondaryChange> DnsTemplate::secondaryChanges(const DnsTemplate* stored) const
{
    std::vector<SecondaryChange> changes;
    // A new template has no stored state, so each of its entries counts as added.
    if (!stored) {
        for (const auto& element : _secondaries)
            changes.push_back({dtEntry(element)->isExternal(), dtEntry(element)->serverId, SecondaryChange::ADDED});
        return changes;
    }
    for (const auto& element : _secondaries) {
        const Entry* e = dtEntry(element);
        auto match = std::find_if(stored->_secondaries.begin(), stored->_secondaries.end(),
            [&](const std::shared_ptr<basic_Object>& o) { return dtEntry(o)->getIdText() == e->getIdText(); });
        if (match == stored->_secondaries.end()) {
            changes.push_back({e->isExternal(), e->serverId, SecondaryChange::ADDED});
            continue;
        }
        const Entry* o = dtEntry(*match);
        if (o->getTtl() != e->getTtl() || o->isExternal() != e->isExternal() || o->getName() != e->getName() ||
            o->getIdText() != e->getIdText())
            changes.push_back({e->isExternal(), e->serverId, SecondaryChange::CHANGED});
    }
    for (const auto& element : stored->_secondaries) {
        const Entry* o = dtEntry(element);
        const bool kept = std::any_of(_secondaries.begin(), _secondaries.end(),
            [&](const std::shared_ptr<basic_Object>& e) { return dtEntry(e)->getIdText() == o->getIdText(); });
        // The server id comes from the stored entry because the current list no longer holds this
        // server.
        if (!kept)
            changes.push_back({o->isExternal(), o->serverId, SecondaryChange::REMOVED});
    }
    return changes;
}

// save() calls this after writing the row, so _id is set even for a new template, while stored
// still holds the state loaded before the write.
void DnsTemplate::addDnsLogEntries(DB::Connection& conn, std::unique_ptr<DnsTemplate> stored)
{
    const std::vector<SecondaryChange> changes = secondaryChanges(stored.get());
    stored.reset();
    // Saving a template in use asks for a push even when neither the secondaries nor the TTL
    // changed.
    if (_domainCount != 0)
        _needDnsUpdate = true;

    struct Zone {
        unsigned long id;
        std::string name;
    };
    std::vector<Zone> zones;
    if (!changes.empty()) {
        auto st = conn.prepare("SELECT D_ID, D_NAME FROM DOMAINS WHERE D_ENABLED=1 AND D_DNSSETID=:1 ORDER BY D_ID");
        st->bindUInt64(&_id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            zones.push_back({static_cast<unsigned long>(row->uint64("D_ID")), row->isNull("D_NAME") ? "" : row->string("D_NAME")});
    }
    // Each change runs over all zones: two changes on three zones make six domainUpdate calls. A
    // CHANGED entry takes neither branch below and gets only that call.
    for (const SecondaryChange& change : changes) {
        // These type numbers differ from the DT_SEC type columns, where save() writes 1 for
        // external and 0 for own.
        const unsigned int serverType = change.external ? 2 : 1;
        const auto serverId = static_cast<unsigned long>(change.serverId);
        for (const Zone& zone : zones) {
            if (change.action == SecondaryChange::REMOVED)
                DnsLog::removeNS(conn, zone.id, zone.name.c_str(), serverId, serverType);
            else if (change.action == SecondaryChange::ADDED)
                DnsLog::addNs(conn, zone.id, serverId, serverType);
            int dataType = 0;
            DnsLog::domainUpdate(conn, zone.id, &dataType);
        }
    }

    if (isModified("soa_ttl")) {
        std::vector<uint64_t> hosts;
        {
            auto st = conn.prepare("SELECT DISTINCT SD_ID FROM SUBDOMAINS, DOMAINS WHERE D_DNSSETID=:1 AND "
                                   "D_ID=SD_DOMAINID AND D_ENABLED=1 ORDER BY SD_ID");
            st->bindUInt64(&_id);
            st->execute();
            while (DB::Row* row = st->fetchRow())
                hosts.push_back(row->uint64("SD_ID"));
        }
        for (uint64_t host : hosts) {
            // Set per host, so a new TTL that reaches no host does not raise the flag here.
            _needDnsUpdate = true;
            DnsLog::subdomainUpdate(conn, host, RR_ALL);
        }
    }
}

} // namespace Objects
