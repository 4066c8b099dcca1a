/*
 * Builds the JSON record sets that describe a host or a whole zone, from database rows that are
 * checked on the way. hostUpdate and fullZone run the same host query, let ImpliedBuilder turn its
 * rows into address and MX entries, and pass these arrays to DnsLog::loadCustomRRs, which appends
 * the stored records and moves the lists into the set. A value that fails its check is dropped and
 * the rest still goes out. The last two methods collect key names, addresses and DNSSEC key data.
 * Rows are copied out and the statement closed before the next query uses the connection.
 */
#include "server/Dns/DnsZoneData.h"

#include "server/Dns/DnsLog.h"
#include "server/Dns/DnssecKey.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Record type numbers as DNS assigns them; DD_TYPE and the type argument are compared with them
// directly. Type 0 is not among them and stands for all types.
constexpr uint32_t kA = 1, kNs = 2, kCname = 5, kPtr = 12, kMx = 15, kTxt = 16, kAaaa = 28, kSrv = 33, kSshfp = 44,
                   kTlsa = 52, kCaa = 257;
// Bits of SD_FLAGS: the first suppresses the implied addresses of a host, the second its implied
// MX. Stored records are not affected by either.
constexpr uint32_t kNoAutoA = 1, kNoAutoMx = 2;

// NULL columns and null pointers both become an empty string, so callers test for empty() and need
// not tell NULL from "".
std::string textOf(DB::Row* row, const char* col)
{
    const char* v = row->isNull(col) ? nullptr : row->string(col);
    return v ? v : "";
}

bool labelChar(unsigned char c, bool wildcard)
{
    // The argument is unsigned because std::isalnum is undefined for negative values, which a
    // plain char above 0x7f may have.
    return std::isalnum(c) || c == '-' || c == '_' || (wildcard && c == '*');
}

bool validName(const std::string& name, bool wildcard)
{
    if (name.empty() || name.size() > 253)
        return false;
    // Length of the current label. It is reset at a dot, so "a..b" fails at the second dot and
    // "a." fails at the end, where the last label is still empty.
    size_t label = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        // The count goes up as part of the test: the 63rd character of a label passes and the 64th
        // returns false.
        if (!labelChar(c, wildcard) || ++label > 63)
            return false;
    }
    return label != 0;
}

bool validAddress(const std::string& text, int family)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two families. The binary form is
    // thrown away, since the records carry the text.
    unsigned char buf[16];
    return inet_pton(family, text.c_str(), buf) == 1;
}

bool hexText(const std::string& s)
{
    // An empty text is refused here. An odd count of digits passes, which is why nsec3param tests
    // the count itself.
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!std::isxdigit(c))
            return false;
    return true;
}

// A CAA tag: letters and digits; a CAA value: printable ASCII without the
// characters that would end or split it in a zone file.
bool validCaaTag(const std::string& s)
{
    if (s.empty() || s.size() > 15)
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c))
            return false;
    return true;
}
bool validCaaValue(const std::string& s)
{
    if (s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\' || c == '(' || c == ')')
            return false;
    return true;
}

// A decimal number up to max; false for anything else.
bool number(const std::string& s, uint32_t max, uint32_t& out)
{
    // Ten digits at most keep the sum below 10,000,000,000, far inside 64 bits, so the loop cannot
    // overflow before the comparison with max. Leading zeros count as digits: "0000000010" gives
    // 10. On failure out keeps its old value.
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (unsigned char c : s) {
        if (!std::isdigit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> pieces(const std::string& text)
{
    // Splits at runs of white space and never yields an empty piece: " 10  mail.example.com "
    // gives "10" and "mail.example.com".
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        if (j > i)
            out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Pieces from n on, joined by one space.
std::string rest(const std::vector<std::string>& p, size_t n)
{
    // Used for the last field of MX and SRV data. Surplus words stay visible this way: "10 a b"
    // gives the target "a b", which validTarget refuses because of the space, instead of being cut
    // to "a".
    std::string out;
    for (size_t i = n; i < p.size(); ++i)
        out += (i > n ? " " : "") + p[i];
    return out;
}

void skipped(uint64_t recordId)
{
    Log::logf(Log::WARNING, 0, nullptr, 0, "DNS record left out of the zone data: no valid record data (DD_ID=%lu)",
        static_cast<unsigned long>(recordId));
}

// A DOMAINDATA row copied out of its statement. hasTtl keeps a NULL TTL apart from a stored TTL of
// 0.
struct StoredRecord {
    uint64_t id;
    uint32_t type;
    std::string data;
    bool hasTtl;
    uint32_t ttl;
};

json withTtl(json entry, const StoredRecord& r)
{
    // Without a stored TTL the key is absent from the entry; a stored 0 is written as 0.
    if (r.hasTtl)
        entry["ttl"] = r.ttl;
    return entry;
}

bool handles(uint32_t asked, uint32_t kind)
{
    // Type 0 asks for every kind. A and AAAA are handled together: asked for 28, the kind 1 is
    // handled too, so a change of either type brings both address lists.
    if (asked == 0 || asked == kind)
        return true;
    return (kind == kA || kind == kAaaa) && (asked == kA || asked == kAaaa);
}

void setKind(json& set, const char* key, json& list, uint32_t asked, uint32_t kind)
{
    // The asked kind gets its key even when the list is empty, other kinds only when they have
    // records. An update for type 1 on a host without addresses yields "a": [] and no "aaaa". The
    // list is moved from, so it must not be read afterwards.
    if (asked == kind || (!list.is_null() && !list.empty()))
        set[key] = std::move(list);
}

// The implied address and MX records of one row of the host query.
struct ImpliedBuilder {
    // Decides the form of an address entry, an object with "data" for a full zone and a bare
    // string for a host update, and one condition of the implied MX below.
    bool fullZone;
    // The host query repeats the mail columns on the row of every address, so this flag keeps the
    // same MX from being added once per address. A builder therefore serves one subdomain only.
    bool mxDone = false;

    void add(DB::Row* row, json& a, json& aaaa, json& mx)
    {
        const uint32_t flags = row->uint32("SD_FLAGS");
        // The address columns come from LEFT JOINs and are NULL for a host without a published
        // address; such a row can still supply the MX.
        if (!row->isNull("IP_ADDRESS") && !(flags & kNoAutoA)) {
            const std::string address = DnsZoneData::publishedAddress(row);
            const uint32_t version = row->uint32("IP_VERSION");
            // IP_VERSION picks the family, and the published text must parse as that family. With
            // version 4 and an IPv6 text in IP_NAT the entry is dropped, so it can't land in the
            // wrong list. Other versions give 0 and no entry.
            const int family = version == 4 ? AF_INET : version == 6 ? AF_INET6 : 0;
            if (family && validAddress(address, family)) {
                json entry = fullZone ? json{{"data", address}} : json(address);
                (version == 4 ? a : aaaa).push_back(std::move(entry));
            }
        }
        if (mxDone || row->isNull("SD_MAILSERVERID") || (flags & kNoAutoMx))
            return;
        const std::string msHost = textOf(row, "MS_HOSTNAME"), srvHost = textOf(row, "MSRV_HOSTNAME"),
                          mx1 = textOf(row, "MS_MX1_HOSTNAME"), mx2 = textOf(row, "MS_MX2_HOSTNAME");
        // With neither the mail service nor its server named, a full zone stops here, while a host
        // update goes on if MS_MX1_HOSTNAME is set.
        if (msHost.empty() && srvHost.empty() && (fullZone || mx1.empty()))
            return;
        // Set before the names are checked: later rows of this subdomain hold the same mail
        // columns and would fail in the same way.
        mxDone = true;
        // Explicit MX names replace the implied one. The second name is looked at only when the
        // first is filled, but each is checked by itself, so an invalid first name does not remove
        // a valid second.
        if (mx1.empty()) {
            const std::string host = DnsZoneData::impliedMxHost(msHost, srvHost);
            if (!host.empty())
                mx.push_back({{"data", host}, {"prio", 10}});
            return;
        }
        if (validTarget(mx1))
            mx.push_back({{"data", mx1}, {"prio", row->uint32("MS_MX1_PRIO")}});
        if (!mx2.empty() && validTarget(mx2))
            mx.push_back({{"data", mx2}, {"prio", row->uint32("MS_MX2_PRIO")}});
    }

    static bool validTarget(const std::string& t) { return DnsZoneData::validTarget(t); }
};

// The condition IGA_NODNS=0 stands in the join and not in a WHERE clause: a host whose addresses
// are all excluded still returns one row with NULL address columns, so fullZone doesn't lose the
// host and its stored records. The text ends in a space because the callers append their WHERE
// clause.
constexpr const char* kHostQuery =
    "SELECT SD_ID, SD_HOST, SD_FLAGS, SD_MAILSERVERID, IP_VERSION, IP_ADDRESS, IP_NAT, MS_HOSTNAME, MS_MX1_HOSTNAME, "
    "MS_MX1_PRIO, MS_MX2_HOSTNAME, MS_MX2_PRIO, MSRV.SRV_HOSTNAME AS MSRV_HOSTNAME FROM SUBDOMAINS "
    "LEFT JOIN IPGROUPADDRS ON (IGA_GROUPID=SD_IPGROUPID AND IGA_NODNS=0) LEFT JOIN IPS ON (IP_ID=IGA_IPID) "
    "LEFT JOIN MAILSERVERS ON (MS_ID=SD_MAILSERVERID) LEFT JOIN SERVERS MSRV ON (MSRV.SRV_ID=MS_SERVERID) ";

} // namespace

namespace DnsZoneData {

// The longest TXT text the agent takes.
constexpr size_t kTxtLimit = 65000;

bool validTxt(const std::string& text)
{
    // The name server's agent quotes and cuts the text itself; what it
    // refuses would fail the whole zone there, so such a row stays here.
    if (text.size() > kTxtLimit)
        return false;
    // Tabs and line breaks fail here, while bytes from 0x80 up pass, so UTF-8 text is accepted.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool validHost(const std::string& host)
{
    // The empty name has to be let through first, since validName refuses it and the apex is
    // stored that way.
    return host.empty() || validName(host, true);
}

bool validZone(const std::string& zone)
{
    return validName(zone, false);
}

bool validTarget(const std::string& target)
{
    // Must come before the final dot is cut off, which would leave an empty name and a refusal.
    if (target == ".")
        return true;
    // Just one dot is removed: "mail.example.com." passes, "mail.example.com.." still ends in an
    // empty label and fails.
    if (!target.empty() && target.back() == '.')
        return validName(target.substr(0, target.size() - 1), false);
    return validName(target, false);
}

std::string impliedMxHost(const std::string& serviceHost, const std::string& serverHost)
{
    for (const std::string* host : {&serviceHost, &serverHost}) {
        std::string name = *host;
        // The final dot is taken off the copy before the search for a dot, or "vm." would count as
        // fully qualified. The name is returned as stored, with its dot. For "vm" and
        // "vm.example.com" the second is chosen.
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        if (validTarget(*host) && name.find('.') != std::string::npos)
            return *host;
    }
    return "";
}

std::string publishedAddress(DB::Row* row)
{
    const std::string nat = textOf(row, "IP_NAT");
    // An empty IP_NAT counts as not set, just like NULL.
    return nat.empty() ? textOf(row, "IP_ADDRESS") : nat;
}

json templateNs(DB::Row* tpl)
{
    // The order is fixed: the primary first, then slots 1 to 4. Names that are no valid target are
    // left out without a log line.
    json ns = json::array();
    const std::string primary = textOf(tpl, "DT_PRINAME");
    if (tpl->uint32("DT_PRIHIDDEN") == 0 && validTarget(primary))
        ns.push_back({{"data", primary}, {"ttl", tpl->uint32("DT_PRITTL")}});
    for (int n = 1; n <= 4; ++n) {
        const std::string slot = "DT_SEC" + std::to_string(n);
        // The SRV column decides whether a slot is in use; a name left over in an unused slot is
        // not published.
        if (tpl->isNull((slot + "SRV").c_str()))
            continue;
        const std::string name = textOf(tpl, (slot + "NAME").c_str());
        if (validTarget(name))
            ns.push_back({{"data", name}, {"ttl", tpl->uint32((slot + "TTL").c_str())}});
    }
    return ns;
}

json nsec3param(const char* salt)
{
    if (!salt || !*salt)
        return {{"data", "1 0 0 -"}};
    // The salt is whole bytes in hexadecimal, at most 255 of them; anything
    // else would leave the parameter record's syntax, and an odd count of
    // digits or a longer salt is refused by the agent and the name server,
    // which would keep the zone from being added at all. Such a salt (a 2.x
    // database may hold one) is published as none.
    const size_t digits = std::strlen(salt);
    if (!hexText(salt) || digits % 2 != 0 || digits > 510)
        return {{"data", "1 0 0 -"}};
    // The fields are hash algorithm, flags, iterations and salt, with "-" for no salt. "AABB"
    // gives "1 0 10 AABB", while "ABC" has an odd count of digits and was turned into "1 0 0 -"
    // above.
    return {{"data", std::string("1 0 10 ") + salt}};
}

json hostUpdate(DB::Connection& conn, uint64_t subdomainId, uint32_t type, bool apex)
{
    json set = json::object(), a = json::array(), aaaa = json::array(), mx = json::array(), ns = json::array();
    // The host query feeds just the address and MX lists, so other types skip it. It runs for A
    // and AAAA alike because loadCustomRRs returns both.
    if (type == 0 || type == kA || type == kMx || type == kAaaa) {
        const std::string sql = std::string(kHostQuery) + "WHERE SD_ID=:1";
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&subdomainId);
        s->execute();
        ImpliedBuilder implied{false};
        while (DB::Row* row = s->fetchRow())
            implied.add(row, a, aaaa, mx);
    }
    // The implied entries already in the arrays come first and the stored records are appended, so
    // both end up in one list per type.
    DnsLog::loadCustomRRs(conn, type, subdomainId, set, a, aaaa, mx, ns);
    // NS records of the apex travel only with zone updates; an all-types
    // update carries none.
    if (!(type == kNs && !apex))
        set.erase("ns");
    return set;
}

json fullZone(DB::Connection& conn, uint64_t zoneId, const json& nsRecords, const json& nsec3)
{
    json rr = json::object();
    bool apexSeen = false;
    // The sort keeps the address rows of one subdomain together, which the comparison with
    // hosts.back() below relies on.
    const std::string sql = std::string(kHostQuery) + "WHERE SD_DOMAINID=:1 ORDER BY SD_HOST, SD_ID";
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&zoneId);
    s->execute();
    // The host query has one row per address; the rows of a subdomain are
    // read first and the subdomain's records afterwards, since loading them
    // needs the connection while this statement is still open.
    struct Host {
        uint64_t id;
        std::string name;
        json a, aaaa, mx;
    };
    std::vector<Host> hosts;
    ImpliedBuilder implied{true};
    while (DB::Row* row = s->fetchRow()) {
        const uint64_t id = row->uint64("SD_ID");
        // A new SD_ID starts a new host. The builder is replaced with it, because a mxDone left
        // from the previous host would suppress this one's MX.
        if (hosts.empty() || hosts.back().id != id) {
            hosts.push_back({id, textOf(row, "SD_HOST"), json::array(), json::array(), json::array()});
            implied = ImpliedBuilder{true};
        }
        // Fetched again for every row, since push_back may move the elements and leave an older
        // reference dangling.
        Host& h = hosts.back();
        implied.add(row, h.a, h.aaaa, h.mx);
    }
    s.reset();
    for (Host& h : hosts) {
        // An invalid host name takes the host's addresses and stored records out with it; the
        // other hosts are still sent.
        if (!validHost(h.name)) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "DNS host left out of the zone data: no valid host name (SD_ID=%lu)",
                static_cast<unsigned long>(h.id));
            continue;
        }
        const bool apex = h.name.empty();
        json set = json::object();
        // Only the apex starts with the template's NS records, and its own stored NS rows are
        // added to them. NS records of other hosts come from their rows alone.
        json ns = apex ? nsRecords : json::array();
        DnsLog::loadCustomRRs(conn, 0, h.id, set, h.a, h.aaaa, h.mx, ns);
        if (apex) {
            apexSeen = true;
            if (!nsec3.is_null())
                set["nsec3param"] = nsec3;
        }
        // A host without any record still gets an empty object. If two rows share a host name, the
        // later one in query order replaces the earlier set.
        rr[h.name] = std::move(set);
    }
    // A zone without a valid apex row still needs its NS records and NSEC3 parameters, so an entry
    // under the empty name is made from them.
    if (!apexSeen) {
        json set = json::object();
        if (!nsRecords.empty())
            set["ns"] = nsRecords;
        if (!nsec3.is_null())
            set["nsec3param"] = nsec3;
        rr[""] = std::move(set);
    }
    return rr;
}

} // namespace DnsZoneData

bool DnsLog::loadCustomRRs(DB::Connection& conn, uint32_t type, uint64_t subdomainId, json& set, json& a, json& aaaa,
    json& mx, json& ns)
{
    // With type 0 all kinds are read, else the asked one. The arrays may arrive with implied or
    // template entries; stored records are added behind these and the lists are moved into set, so
    // the caller reads the result from set.
    std::vector<StoredRecord> records;
    {
        // The host's own rows through the (zone, host) index: a comparison
        // of both sides' COALESCE reads every row of the zone for each
        // host, and a whole zone of many hosts quadratically. The apex's
        // rows may hold an empty or a NULL host.
        auto s = conn.prepare("SELECT DD_ID, DD_TYPE, DD_DATA1, DD_TTL FROM SUBDOMAINS JOIN DOMAINDATA ON "
                              "DD_DOMAINID=SD_DOMAINID AND DD_HOST=COALESCE(SD_HOST, '') WHERE SD_ID=:1 "
                              "UNION SELECT DD_ID, DD_TYPE, DD_DATA1, DD_TTL FROM SUBDOMAINS JOIN DOMAINDATA "
                              "ON DD_DOMAINID=SD_DOMAINID WHERE SD_ID=:2 AND COALESCE(SD_HOST, '')='' AND "
                              "DD_HOST IS NULL ORDER BY DD_ID");
        // Both halves of the UNION need the same id. For a host other than the apex the second
        // half finds nothing.
        s->bindUInt64(&subdomainId);
        s->bindUInt64(&subdomainId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            records.push_back({row->uint64("DD_ID"), row->uint32("DD_TYPE"), textOf(row, "DD_DATA1"),
                !row->isNull("DD_TTL"), row->uint32("DD_TTL")});
    }
    // Runs fn over the records of one type in DD_ID order. A false from fn means invalid data and
    // is logged by id; true means the record was added or is passed over silently.
    auto ofType = [&](uint32_t t, auto&& fn) {
        for (const StoredRecord& r : records)
            if (r.type == t && !fn(r))
                skipped(r.id);
    };

    // Also true when AAAA is asked, so this block fills both lists.
    if (handles(type, kA)) {
        ofType(kA, [&](const StoredRecord& r) {
            if (!validAddress(r.data, AF_INET))
                return false;
            a.push_back(withTtl({{"data", r.data}}, r));
            return true;
        });
        ofType(kAaaa, [&](const StoredRecord& r) {
            if (!validAddress(r.data, AF_INET6))
                return false;
            aaaa.push_back(withTtl({{"data", r.data}}, r));
            return true;
        });
        setKind(set, "a", a, type, kA);
        setKind(set, "aaaa", aaaa, type, kAaaa);
    }
    if (handles(type, kMx)) {
        ofType(kMx, [&](const StoredRecord& r) {
            const auto p = pieces(r.data);
            uint32_t prio = 0;
            if (p.size() < 2)
                return true; // malformed rows are left out without a word
            if (!number(p[0], 65535, prio) || !DnsZoneData::validTarget(rest(p, 1)))
                return false;
            mx.push_back(withTtl({{"data", rest(p, 1)}, {"prio", prio}}, r));
            return true;
        });
        setKind(set, "mx", mx, type, kMx);
    }
    if (handles(type, kCname)) {
        json cname;
        ofType(kCname, [&](const StoredRecord& r) {
            if (!DnsZoneData::validTarget(r.data))
                return false;
            // A name can have one CNAME, so the valid record with the lowest DD_ID wins and later
            // ones are passed over silently. The value is a single object, not an array, and null
            // when CNAME was asked for and none is valid.
            if (cname.is_null())
                cname = withTtl({{"data", r.data}}, r);
            return true;
        });
        if (type == kCname || !cname.is_null())
            set["cname"] = cname;
    }
    if (handles(type, kTxt)) {
        json txt = json::array();
        bool spf = false;
        ofType(kTxt, [&](const StoredRecord& r) {
            // The space belongs to the prefix, so the bare text "v=spf1" does not match. The flag
            // is set before the validity check: a stored SPF text keeps the automatic one out even
            // if it is itself dropped.
            if (r.data.size() >= 7 && strncasecmp(r.data.c_str(), "v=spf1 ", 7) == 0)
                spf = true;
            if (!DnsZoneData::validTxt(r.data))
                return false;
            txt.push_back(withTtl({{"data", r.data}}, r));
            return true;
        });
        if (!spf) {
            auto s = conn.prepare("SELECT MS_AUTOSPF FROM SUBDOMAINS, MAILSERVERS WHERE SD_ID=:1 AND "
                                  "MS_ID=SD_MAILSERVERID");
            s->bindUInt64(&subdomainId);
            s->execute();
            // Without a mail server there is no row, and the text stays empty. The automatic SPF
            // entry carries no TTL.
            DB::Row* row = s->fetchRow();
            const std::string autoSpf = row ? textOf(row, "MS_AUTOSPF") : "";
            if (!autoSpf.empty() && DnsZoneData::validTxt(autoSpf))
                txt.push_back({{"data", autoSpf}});
        }
        setKind(set, "txt", txt, type, kTxt);
    }
    if (handles(type, kSrv)) {
        json srv = json::array();
        ofType(kSrv, [&](const StoredRecord& r) {
            const auto p = pieces(r.data);
            uint32_t prio = 0, weight = 0, port = 0;
            if (p.size() < 4)
                return true;
            // The stored order is priority, weight, port, target: "10 5 5060 sip.example.com".
            // Fewer than four pieces were passed over silently above; bad values are logged.
            if (!number(p[0], 65535, prio) || !number(p[1], 65535, weight) || !number(p[2], 65535, port) ||
                !DnsZoneData::validTarget(rest(p, 3)))
                return false;
            srv.push_back(withTtl({{"prio", prio}, {"weight", weight}, {"port", port}, {"data", rest(p, 3)}}, r));
            return true;
        });
        setKind(set, "srv", srv, type, kSrv);
    }
    if (handles(type, kTlsa)) {
        json tlsa = json::array();
        ofType(kTlsa, [&](const StoredRecord& r) {
            const auto p = pieces(r.data);
            uint32_t usage = 0, selector = 0, matchtype = 0;
            if (p.size() < 4)
                return true;
            // Surplus pieces are a logged error, since the hexadecimal data must be one piece.
            // p[3] can be read because fewer than four pieces have already returned.
            if (!number(p[0], 255, usage) || !number(p[1], 255, selector) || !number(p[2], 255, matchtype) ||
                p.size() != 4 || !hexText(p[3]))
                return false;
            tlsa.push_back(
                withTtl({{"usage", usage}, {"selector", selector}, {"matchtype", matchtype}, {"data", p[3]}}, r));
            return true;
        });
        setKind(set, "tlsa", tlsa, type, kTlsa);
    }
    if (handles(type, kCaa)) {
        json caa = json::array();
        ofType(kCaa, [&](const StoredRecord& r) {
            const auto p = pieces(r.data);
            uint32_t flag = 0;
            if (p.size() < 3)
                return true;
            // A value with a space in it splits into more than three pieces and is refused here.
            // "0 issue ca.example.net" passes.
            if (!number(p[0], 255, flag) || !validCaaTag(p[1]) || p.size() != 3 || !validCaaValue(p[2]))
                return false;
            caa.push_back(withTtl({{"flag", flag}, {"property", p[1]}, {"data", p[2]}}, r));
            return true;
        });
        setKind(set, "caa", caa, type, kCaa);
    }
    if (handles(type, kSshfp)) {
        json sshfp = json::array();
        ofType(kSshfp, [&](const StoredRecord& r) {
            const auto p = pieces(r.data);
            uint32_t algorithm = 0, hashType = 0;
            // The count is tested first so that the indexes after it stay in range. Unlike MX,
            // SRV, TLSA and CAA, too few pieces are logged here.
            if (p.size() != 3 || !number(p[0], 255, algorithm) || !number(p[1], 255, hashType) || !hexText(p[2]))
                return false;
            sshfp.push_back(withTtl({{"algorithm", algorithm}, {"type", hashType}, {"data", p[2]}}, r));
            return true;
        });
        setKind(set, "sshfp", sshfp, type, kSshfp);
    }
    if (handles(type, kNs)) {
        ofType(kNs, [&](const StoredRecord& r) {
            if (!DnsZoneData::validTarget(r.data))
                return false;
            ns.push_back(withTtl({{"data", r.data}}, r));
            return true;
        });
        setKind(set, "ns", ns, type, kNs);
    }
    if (handles(type, kPtr)) {
        // Starts as null and becomes an array with the first push_back. Several PTR records are
        // kept, unlike CNAME; if PTR was asked for and none is valid, null is stored.
        json ptr;
        ofType(kPtr, [&](const StoredRecord& r) {
            if (!DnsZoneData::validTarget(r.data))
                return false;
            ptr.push_back(withTtl({{"data", r.data}}, r));
            return true;
        });
        if (type == kPtr || !ptr.is_null())
            set["ptr"] = ptr;
    }
    return true;
}

json DnsLog::getZoneMasterData(DB::Connection& conn, uint64_t templateId)
{
    json keys = json::array(), ips = json::array();
    {
        // Secondaries of type 0 are matched through TSIGKEYS by the pair of primary and secondary
        // server. DISTINCT is needed because one key may match several slots.
        auto s = conn.prepare(
            "SELECT DISTINCT TK_NAME FROM TSIGKEYS, DNSTEMPLATES WHERE DT_ID=:1 AND TK_MASTER_SRV=DT_PRISRV AND ("
            "(DT_SEC1TYPE=0 AND TK_SLAVE_SRV=DT_SEC1SRV) OR (DT_SEC2TYPE=0 AND TK_SLAVE_SRV=DT_SEC2SRV) OR "
            "(DT_SEC3TYPE=0 AND TK_SLAVE_SRV=DT_SEC3SRV) OR (DT_SEC4TYPE=0 AND TK_SLAVE_SRV=DT_SEC4SRV)) "
            "ORDER BY TK_NAME");
        s->bindUInt64(&templateId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const std::string name = textOf(row, "TK_NAME");
            // Key names are held to the same syntax as zone names; others are dropped without a
            // log line.
            if (DnsZoneData::validZone(name))
                keys.push_back(name);
        }
    }
    {
        auto s = conn.prepare(
            "SELECT DISTINCT ENS_AUTH_IPS, ENS_AUTH_TSIG_NAME, ENS_AUTH FROM EXTNAMESERVERS, DNSTEMPLATES WHERE "
            "DT_ID=:1 AND ((DT_SEC1TYPE=1 AND ENS_ID=DT_SEC1SRV) OR (DT_SEC2TYPE=1 AND ENS_ID=DT_SEC2SRV) OR "
            "(DT_SEC3TYPE=1 AND ENS_ID=DT_SEC3SRV) OR (DT_SEC4TYPE=1 AND ENS_ID=DT_SEC4SRV))");
        s->bindUInt64(&templateId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const std::string keyName = textOf(row, "ENS_AUTH_TSIG_NAME");
            // Bit 2 of ENS_AUTH switches the key name on. The addresses below are taken whatever
            // that bit says.
            if ((row->uint32("ENS_AUTH") & 2) && DnsZoneData::validZone(keyName))
                keys.push_back(keyName);
            for (const std::string& ip : pieces(textOf(row, "ENS_AUTH_IPS")))
                if (validAddress(ip, AF_INET) || validAddress(ip, AF_INET6))
                    ips.push_back(ip);
        }
    }
    json block = json::object();
    if (!keys.empty())
        block["keys"] = std::move(keys);
    if (!ips.empty())
        block["ips"] = std::move(ips);
    // Null, not an empty object, tells the caller that there is neither a key nor an address.
    return block.empty() ? json() : block;
}

json DnsLog::getMasterDnssecData(DB::Connection& conn, uint64_t zoneId)
{
    // The ids are collected first, since loadKey needs the connection and the statement is closed
    // at the end of the block.
    std::vector<uint64_t> ids;
    {
        auto s = conn.prepare("SELECT DS_ID, DS_FLAGS, NS_FLAGS FROM DNSSEC JOIN DOMAINS ON (D_ID=DS_DOMAINID) "
                              "LEFT JOIN DNSTEMPLATES ON (DT_ID=D_DNSSETID) LEFT JOIN NAMESERVERS ON "
                              "(NS_ID=DT_PRISRV) WHERE DS_DOMAINID=:1 ORDER BY DS_ID");
        s->bindUInt64(&zoneId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            // A primary that signs by its own key policy keeps its own
            // zone-signing keys; it gets only the key-signing keys.
            if (row->uint32("DS_FLAGS") == 256 && (row->uint32("NS_FLAGS") & 2))
                continue;
            ids.push_back(row->uint64("DS_ID"));
        }
    }
    json list = json::array();
    for (uint64_t id : ids) {
        std::unique_ptr<DnssecKey> key = DnssecKey::loadKey(conn, static_cast<unsigned long>(id));
        // A key that can't be loaded or gives no data is left out and the others are still
        // returned. If none remains the result is null.
        if (!key)
            continue;
        json data = key->getDnsData();
        if (!data.is_null() && !data.empty())
            list.push_back(std::move(data));
    }
    return list.empty() ? json() : list;
}
