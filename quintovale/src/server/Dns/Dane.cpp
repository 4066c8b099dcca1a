/*
 * Compares the TLSA records the mail servers need with those in the zones and writes only the
 * difference. wantedRecords() finds the signed zone and certificate of each service with DANE
 * switched on, publishedRecords() reads what is there, and both key their result by zone id and
 * record host so that sync() can match them. sync() removes first and then has publish() add or
 * change records. Its result tells the caller whether there is anything in the journal to push.
 */
#include "server/Dns/Dane.h"

#include "common/RrTypes.h"
#include "server/Dns/DnsLog.h"
#include "server/Dns/ReservedName.h"
#include "server/Objects/Tls/TlsCert.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"

#include <openssl/x509.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace Dane {

namespace {

const char* const kPort = "_25._tcp";

// Labels of 1 to 63 letters, digits and hyphens: the only names that may
// become a record host without carrying zone-file syntax along.
bool hostNameOk(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t label = 0;
    for (unsigned char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            // label counts the bytes since the last dot, so "a..b" and ".a" fail at the dot that
            // finds it at 0.
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
        if (++label > 63)
            return false;
    }
    // An ending dot leaves label at 0: "mx.example.com." is refused although it is a valid
    // absolute name.
    return label > 0;
}

struct Zone {
    uint64_t id = 0;
    std::string name;
};

// The longest zone the panel serves and signs that holds the host; id 0
// when there is none. A zone of the name that the panel serves unsigned
// ends the search: a parent zone cannot speak for a delegated child.
Zone signedZoneOf(DB::Connection& conn, const std::string& host)
{
    std::string name = host;
    StringUtil::toLower(name);
    // Strips one label per round: "mx.eu.example.com", "eu.example.com", "example.com", "com". The
    // first enabled row decides, whether it qualifies or not; a disabled zone gives no row, so the
    // walk goes on to its parent.
    for (;;) {
        auto s = conn.prepare("SELECT D_ID, D_DNSSEC, D_DNSSETID FROM DOMAINS WHERE D_NAME=:1 AND D_ENABLED=1");
        s->bindString(name.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            // A null D_DNSSETID counts like 0: the zone is not served.
            const bool served = !row->isNull("D_DNSSETID") && row->uint64("D_DNSSETID") != 0;
            const bool signs = !row->isNull("D_DNSSEC") && row->uint32("D_DNSSEC") == 1;
            if (served && signs)
                return {row->uint64("D_ID"), name};
            return {};
        }
        const size_t dot = name.find('.');
        if (dot == std::string::npos)
            return {};
        name.erase(0, dot + 1);
    }
}

using Key = std::pair<uint64_t, std::string>; // zone id, record host

std::map<Key, std::string> wantedRecords(DB::Connection& conn)
{
    struct Service {
        std::string host;
        uint64_t certificate;
    };
    // The rows are read to the end before signedZoneOf() and the certificate's loading use the
    // same connection.
    std::vector<Service> services;
    {
        auto s = conn.prepare(
            "SELECT MS_HOSTNAME, MS_SSLCERT FROM MAILSERVERS, SERVICEFEATURES WHERE MS_MANAGED=1 AND MS_SSLMODE > 0 "
            "AND MS_SSLCERT IS NOT NULL AND MS_HOSTNAME IS NOT NULL AND SF_SERVICE=2 AND SF_SERVERID=MS_ID AND "
            "SF_FEATURE='DANE' AND SF_FOUND=1 AND SF_ENABLED=1 ORDER BY MS_ID");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            services.push_back({row->string("MS_HOSTNAME"), row->uint64("MS_SSLCERT")});
    }
    std::map<Key, std::string> wanted;
    for (const Service& service : services) {
        if (!hostNameOk(service.host))
            continue;
        const Zone zone = signedZoneOf(conn, service.host);
        if (zone.id == 0)
            continue;
        std::string data;
        // A failure here costs only this service its entry. As the host is then missing from the
        // wanted map, sync() also removes the record published for it earlier.
        try {
            const Objects::TlsCert stored(conn, service.certificate, "en");
            const ::TlsCert certificate(stored.getCert().c_str(), nullptr);
            data = recordData(certificate);
        } catch (const std::exception& e) {
            // Without the certificate's key nothing true can be published;
            // a record of an older one would make senders refuse the server.
            Log::logf(Log::WARNING, 0, nullptr, 0, "DANE: no TLSA record for certificate %lu: %.200s",
                      static_cast<unsigned long>(service.certificate), e.what());
            continue;
        }
        // recordHost() compares byte by byte and signedZoneOf() returns a lower-case name, so
        // "MX.Example.com" must be lowered to match its zone.
        std::string host = service.host;
        StringUtil::toLower(host);
        // emplace() keeps an entry that is already there: of two servers with the same host name,
        // the one with the lower MS_ID sets the record, which is why the query is ordered.
        wanted.emplace(Key{zone.id, recordHost(host, zone.name)}, data);
    }
    return wanted;
}

std::set<Key> publishedRecords(DB::Connection& conn)
{
    // Lists internal hosts that have a TLSA row. One whose row went missing is not in the set;
    // publish() gives it a new row if it is still wanted.
    std::set<Key> out;
    auto s = conn.prepare("SELECT DISTINCT SD_DOMAINID, SD_HOST FROM SUBDOMAINS, DOMAINDATA WHERE SD_INTERNAL=1 AND "
                          "DD_DOMAINID=SD_DOMAINID AND DD_HOST=SD_HOST AND DD_TYPE=:1");
    const uint32_t type = RR_TLSA;
    s->bindUInt32(&type);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        out.insert({row->uint64("SD_DOMAINID"), row->string("SD_HOST")});
    return out;
}

bool publish(DB::Connection& conn, const Key& key, const std::string& data)
{
    const auto& [zoneId, host] = key;
    const ReservedName::Found found = ReservedName::lookUp(conn, zoneId, host, RR_TLSA);
    if (!found.found) {
        // The host row comes first because the journal entry needs its id.
        const uint64_t hostId = ReservedName::addHost(conn, zoneId, host, host);
        ReservedName::addRecord(conn, zoneId, host, RR_TLSA, data);
        DnsLog::subdomainUpdate(conn, hostId, RR_TLSA);
        return true;
    }
    if (!found.internal) {
        Log::logf(Log::INFO, 0, nullptr, 0, "DANE: the host '%.255s' is a customer's own; no TLSA record made",
                  host.c_str());
        return false;
    }
    // An unchanged record is neither written nor journalled, so repeated runs cause no zone push.
    if (found.recordId != 0 && found.data == data)
        return false;
    if (found.recordId == 0) {
        ReservedName::addRecord(conn, zoneId, host, RR_TLSA, data);
    } else {
        auto s = conn.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1, DD_STATUS=2 WHERE DD_ID=:2");
        s->bindString(data.c_str());
        s->bindUInt64(&found.recordId);
        s->execute();
    }
    DnsLog::subdomainUpdate(conn, found.hostId, RR_TLSA);
    return true;
}

} // namespace

std::string recordData(const ::TlsCert& certificate)
{
    // The X509_PUBKEY still belongs to the certificate and must not be freed. i2d_X509_PUBKEY()
    // allocates the buffer itself because der is null, and that buffer is ours to free, also when
    // hashing throws.
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(certificate.x509());
    unsigned char* der = nullptr;
    const int len = spki ? i2d_X509_PUBKEY(spki, &der) : -1;
    if (len <= 0)
        throw TlsException::withStack("i2d_X509_PUBKEY() failed");
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    Hash sha(Hash::SHA256);
    sha.update(der, static_cast<size_t>(len));
    const std::vector<unsigned char> digest = sha.final();
    // Only the public key is hashed, so a certificate renewed with the same key keeps its record.
    return "3 1 1 " + StringUtil::toHex(digest.data(), digest.size());
}

std::string recordHost(const std::string& mailHost, const std::string& zone)
{
    if (!hostNameOk(mailHost) || !hostNameOk(zone))
        return {};
    if (mailHost == zone)
        return kPort;
    // The byte before the zone must be a dot, or "badexample.com" would pass as a host of
    // "example.com". The length test comes first: it keeps the index in range and demands at least
    // one byte before that dot.
    if (mailHost.size() <= zone.size() + 1 || mailHost.compare(mailHost.size() - zone.size(), zone.size(), zone) != 0 ||
        mailHost[mailHost.size() - zone.size() - 1] != '.')
        return {};
    // "mx.eu.example.com" in "example.com": 17 - 11 - 1 = 5 bytes are kept, giving
    // "_25._tcp.mx.eu".
    return std::string(kPort) + "." + mailHost.substr(0, mailHost.size() - zone.size() - 1);
}

bool sync(DB::Connection& conn)
{
    const std::map<Key, std::string> wanted = wantedRecords(conn);
    bool journalled = false;
    for (const Key& key : publishedRecords(conn)) {
        // Logged and reported only if remove() really took something away.
        if (wanted.count(key) == 0 && ReservedName::remove(conn, key.first, key.second, RR_TLSA)) {
            DB::logfCommitted(conn, Log::INFO, "DANE: TLSA record '%.255s' removed", key.second.c_str());
            journalled = true;
        }
    }
    // An empty record host is recordHost()'s refusal and must not be published: it would name the
    // zone's apex.
    for (const auto& [key, data] : wanted)
        if (!key.second.empty() && publish(conn, key, data))
            journalled = true;
    return journalled;
}

} // namespace Dane
