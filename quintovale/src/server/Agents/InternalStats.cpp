#include "server/Agents/InternalStats.h"

#include "server/Agents/AgentAnswers.h"

#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Stats/Rrd.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>

namespace Internal {

namespace {

bool emptyData(const nlohmann::json& data)
{
    return data.is_null() || ((data.is_object() || data.is_array()) && data.empty());
}

// A counter or gauge as the store holds it, a signed 64-bit number. A
// fraction is cut toward zero; one outside that range, or an unsigned
// number past it, is refused (the cast would be undefined, or wrap into a
// negative value); anything else is the JSON library's type error.
int64_t storedNumber(const nlohmann::json& v, const char* key)
{
    constexpr double kTop = 9223372036854775808.0; // 2^63
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::invalid_argument(std::string("'") + key + "' is out of range");
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= -kTop && d < kTop))
            throw std::invalid_argument(std::string("'") + key + "' is out of range");
    }
    return v.get<int64_t>();
}

// A value of a sample: empty when the member is missing or null.
std::optional<int64_t> value(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return storedNumber(*it, key);
}

// How far an agent's clock may run ahead of the panel's. A sample stored
// ahead of the clock keeps every later sample of its series out until
// then, so a time further ahead (or before 1970) is a clock not to be
// trusted, and the sample is stored at the panel's time instead.
constexpr int64_t kAgentClockLead = 300;

int64_t trustedTime(int64_t reported, int64_t now)
{
    if (reported < 0 || reported > now + kAgentClockLead) {
        if (Log::wants(Log::DEBUG, 0))
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Statistics time %lld is no time of the panel's clock (%lld)",
                static_cast<long long>(reported), static_cast<long long>(now));
        return now;
    }
    return reported;
}

// A count or size of a report: an unsigned integer, nothing else (a negative
// number would otherwise wrap into a huge one).
uint64_t unsignedOf(const nlohmann::json& object, const char* key)
{
    const nlohmann::json& v = object.at(key);
    if (!v.is_number_unsigned())
        throw std::invalid_argument(std::string("'") + key + "' is not an unsigned integer");
    return v.get<uint64_t>();
}

Rrd::Sample sample(const nlohmann::json& object, std::initializer_list<const char*> keys)
{
    Rrd::Sample s;
    for (const char* k : keys)
        s.push_back(value(object, k));
    return s;
}

// The checks every array report shares; false when the report is to be
// dropped (with its log line).
bool arrayReport(const nlohmann::json& data, const char* name)
{
    const std::string n(name);
    if (data.is_null() || ((data.is_object() || data.is_array()) && data.empty())) {
        Log::log(Log::ERR, 0, nullptr, 0, n + " without JSON data!");
        return false;
    }
    if (!data.is_array()) {
        Log::log(Log::ERR, 0, nullptr, 0, n + " is not an array!");
        return false;
    }
    return true;
}

} // namespace

void Stats::addRoutes(QvcpRouter& router)
{
    auto add = [&router](const char* cmd, void (*handler)(QvcpRequest&, const nlohmann::json&)) {
        router.addCmd(cmd, true,
            AgentAnswers::booked(cmd, [handler](QvcpRequest& r, nlohmann::json& data) { handler(r, data); }));
    };
    add("STATS", &Stats::os);
    add("DISKSTATS", &Stats::diskStats);
    add("quota.report", &Stats::webQuota);
    add("APACHESTATS", &Stats::webTraffic);
    add("mailquota.report", &Stats::mailQuota);
    add("SMTPSTATS", &Stats::mailStats);
}

void Stats::os(QvcpRequest& request, const nlohmann::json& data)
{
    if (emptyData(data)) {
        Log::log(Log::ERR, 0, nullptr, 0, "STATS without JSON data!");
        return;
    }
    const int64_t now = time(nullptr);
    int64_t ts = now;
    auto t = data.find("ts");
    if (t != data.end() && t->is_string())
        ts = trustedTime(static_cast<int64_t>(Date(t->get<std::string>(), Date::RFC3339).toEpoch()), now);
    else if (t != data.end() && t->is_number()) {
        // A number beyond the range is as far ahead as a clock can be.
        try {
            ts = trustedTime(storedNumber(*t, "ts"), now);
        } catch (const std::invalid_argument&) {
            ts = now;
        }
    }
    Rrd::Sample cpu = sample(data, {"cpu_user", "cpu_system", "cpu_nice", "cpu_idle", "cpu_wait", "cpu_irq",
                                       "cpu_sirq", "cpu_steal", "cpu_guest"});
    Objects::Server::Ptr server = Objects::Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    Rrd::Rrd::update(conn, "CPU", "SERVERID", serverId, ts, Rrd::Rrd::COUNTER, cpu, &Rrd::Rrd::createDefaultArchives);
    auto net = data.find("net");
    if (net != data.end() && !net->is_null()) {
        for (const auto& [name, counters] : net->items()) {
            auto st = conn.prepare("SELECT IF_ID FROM INTERFACES WHERE IF_SERVERID=:1 AND IF_NAME=:2");
            st->bindUInt64(&serverId);
            st->bindString(name.c_str());
            st->execute();
            DB::Row* row = st->fetchRow();
            uint64_t ifId = row ? row->uint64("IF_ID") : 0;
            if (ifId == 0)
                continue;
            Rrd::Rrd::update(conn, "NET", "INTERFACEID", ifId, ts, Rrd::Rrd::COUNTER,
                sample(counters, {"bytes_in", "bytes_out", "packets_in", "packets_out"}),
                &Rrd::Rrd::createDefaultArchives);
        }
    }
    Rrd::Sample mem = sample(data, {"mem_total", "mem_free", "swap_total", "swap_free"});
    for (const auto& v : mem)
        if (v) {
            Rrd::Rrd::update(conn, "MEM", "SERVERID", serverId, ts, Rrd::Rrd::GAUGE, mem,
                &Rrd::Rrd::createDefaultArchives);
            break;
        }
}

void Stats::diskStats(QvcpRequest& request, const nlohmann::json& data)
{
    if (!arrayReport(data, "DISKSTATS"))
        return;
    Objects::Server::Ptr server = Objects::Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    for (const auto& disk : data) {
        const std::string path = disk.at("path").get<std::string>();
        uint64_t total = unsignedOf(disk, "total");
        uint64_t freeBytes = unsignedOf(disk, "free");
        auto find = conn.prepare("SELECT RRA_ID FROM RRA_DISK WHERE RRA_SERVERID=:1 AND RRA_MOUNT=:2");
        find->bindUInt64(&serverId);
        find->bindString(path.c_str());
        find->execute();
        if (DB::Row* row = find->fetchRow()) {
            uint64_t id = row->uint64("RRA_ID");
            auto up = conn.prepare("UPDATE RRA_DISK SET RRA_LASTTS=:1, RRA_VALUE1=:2, RRA_VALUE2=:3 WHERE RRA_ID=:4");
            up->bindUInt64(&now);
            up->bindUInt64(&total);
            up->bindUInt64(&freeBytes);
            up->bindUInt64(&id);
            up->execute();
        } else {
            auto ins = conn.prepare("INSERT INTO RRA_DISK (RRA_SERVERID, RRA_MOUNT, RRA_STEP, RRA_SIZE, RRA_LEVEL, "
                                    "RRA_AFUNC, RRA_SLOTPOS, RRA_LASTTS, RRA_VALUE1, RRA_VALUE2) VALUES (:1, :2, 900, "
                                    "1, 0, 1, 0, :3, :4, :5)");
            ins->bindUInt64(&serverId);
            ins->bindString(path.c_str());
            ins->bindUInt64(&now);
            ins->bindUInt64(&total);
            ins->bindUInt64(&freeBytes);
            ins->execute();
        }
    }
    auto stale = conn.prepare("DELETE FROM RRA_DISK WHERE RRA_SERVERID=:1 AND RRA_LASTTS < :2");
    stale->bindUInt64(&serverId);
    stale->bindUInt64(&now);
    stale->execute();
}

void Stats::webTraffic(QvcpRequest& request, const nlohmann::json& data)
{
    if (!arrayReport(data, "APACHESTATS"))
        return;
    Objects::Server::Ptr server = Objects::Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    for (const auto& site : data) {
        const std::string domain = site.at("domain").get<std::string>();
        uint64_t contractId = Objects::Subdomain::getAccountByName(conn, domain, serverId);
        if (contractId == 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Traffic stats: no account found for subdomain '%s'",
                domain.substr(0, 256).c_str());
            continue;
        }
        Rrd::Rrd::update(conn, "TRAFFIC", "CONTRACTID", contractId, time(nullptr), Rrd::Rrd::COUNTER,
            sample(site, {"out", "in", "hits"}), &Rrd::Traffic::createDefaultArchives);
    }
    tx.commit();
}

void Stats::mailStats(QvcpRequest& request, const nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("data") || emptyData(data["data"]))
        return;
    Objects::Server::Ptr server = Objects::Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    {
        auto st = conn.prepare("SELECT MS_ID FROM MAILSERVERS WHERE MS_SERVERID=:1 AND MS_TYPE=0 AND MS_FOUND=1 AND "
                               "MS_MANAGED=1");
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row || row->int64("MS_ID") <= 0) {
            Log::log(Log::WARNING, 0, nullptr, 0, "Unable to get mailserver id for stats result!");
            return;
        }
    }
    const int64_t now = time(nullptr);
    int64_t ts = now;
    if (data.contains("ts")) {
        // Past the signed range is as far ahead as a clock can be.
        const uint64_t reported = unsignedOf(data, "ts");
        constexpr uint64_t kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        ts = trustedTime(static_cast<int64_t>(std::min(reported, kTop)), now);
    }
    for (const auto& entry : data["data"]) {
        const std::string addr = entry.at("addr").get<std::string>();
        if (addr.empty() || addr.find('@') == std::string::npos)
            continue;
        Rrd::Sample s = sample(entry, {"m_in", "b_in", "m_out", "b_out"});
        uint64_t mailboxId = 0;
        try {
            // Only the reporting server's own mailboxes: an address that
            // lives on another server is not this agent's to count.
            mailboxId = Objects::Mailbox::findOnServer(conn, serverId, addr).id;
            if (mailboxId == 0) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "SMTPSTATS: mailbox '%s' not found", addr.substr(0, 256).c_str());
                continue;
            }
        } catch (const std::exception& e) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "SMTPSTATS: error looking up '%s': %s", addr.substr(0, 256).c_str(),
                e.what());
            continue;
        }
        Rrd::Rrd::update(conn, "MAIL", "MBID", mailboxId, ts, Rrd::Rrd::COUNTER, s, &Rrd::Mail::createDefaultArchives);
    }
}

void Stats::requestQuotaStats(DB::Connection& conn)
{
    for (const Objects::Server::Ptr& server : Objects::Server::getList(true)) {
        uint64_t serverId = server->getId();
        nlohmann::json groups = nlohmann::json::array();
        {
            auto st = conn.prepare("SELECT HC_GROUPNAME, HC_WEBSPACE, HP_WEBSPACE, HC_PATH FROM HOSTINGCONTRACTS LEFT "
                                   "JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_SERVERID=:1 AND HC_PATH IS NOT "
                                   "NULL");
            st->bindUInt64(&serverId);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                const char* group = row->string("HC_GROUPNAME");
                const char* path = row->string("HC_PATH");
                if (!group || !path)
                    continue;
                nlohmann::json item{{"group", group}, {"path", path}};
                int64_t limit = row->isNull("HC_WEBSPACE") ? row->int64("HP_WEBSPACE") : row->int64("HC_WEBSPACE");
                if (limit > 0)
                    item["quota"] = limit * 1024;
                groups.push_back(std::move(item));
            }
        }
        nlohmann::json folders = nlohmann::json::array();
        {
            auto st = conn.prepare("SELECT HC_NAME, MB_FOLDER FROM HOSTINGCONTRACTS, MAILBOXES WHERE "
                                   "HC_MAILSERVERID=:1 AND HC_ID=MB_CONTRACTID AND MB_TYPE=1 ORDER BY HC_NAME, "
                                   "MB_FOLDER");
            st->bindUInt64(&serverId);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                const char* name = row->string("HC_NAME");
                const char* folder = row->string("MB_FOLDER");
                if (name && folder)
                    folders.push_back({{"contract", name}, {"folder", folder}});
            }
        }
        // An agent that went away in between is skipped; the next run asks
        // again.
        if (!groups.empty())
            Objects::AgentOutbox::offer(*server, QvcpPacket("quota.request", groups));
        if (!folders.empty())
            Objects::AgentOutbox::offer(*server, QvcpPacket("mailquota.request", folders));
    }
}

void Stats::webQuota(QvcpRequest& request, const nlohmann::json& data)
{
    if (!arrayReport(data, "quota.report"))
        return;
    Objects::Server::Ptr server = Objects::Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    const int64_t now = time(nullptr);
    for (const auto& entry : data) {
        const std::string group = entry.at("group").get<std::string>();
        auto st = conn.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_SERVERID=:1 AND HC_GROUPNAME=:2");
        st->bindUInt64(&serverId);
        st->bindString(group.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            continue;
        Rrd::Rrd::update(conn, "WEBSPACE", "CONTRACTID", row->uint64("HC_ID"), now, Rrd::Rrd::GAUGE,
            sample(entry, {"kb_used", "n_used"}), &Rrd::Webspace::createDefaultArchives);
    }
    auto sums = conn.prepare(
        "SELECT HOSTINGCONTRACTS.HC_ID, SUM(RRA_VALUE1) AS SUM1, SUM(RRA_VALUE2) AS SUM2 FROM HOSTINGCONTRACTS LEFT "
        "JOIN HOSTINGPLANS ON (HOSTINGCONTRACTS.HC_PLANID=HOSTINGPLANS.HP_ID) LEFT JOIN HOSTINGCONTRACTS AS "
        "ENDCONTRACTS ON (HOSTINGCONTRACTS.HC_RCIDROOT=ENDCONTRACTS.HC_RCIDROOT AND HOSTINGCONTRACTS.HC_RCIDLEFT < "
        "ENDCONTRACTS.HC_RCIDLEFT AND HOSTINGCONTRACTS.HC_RCIDRIGHT > ENDCONTRACTS.HC_RCIDRIGHT) LEFT JOIN "
        "HOSTINGPLANS AS ENDPLANS ON (ENDCONTRACTS.HC_PLANID = ENDPLANS.HP_ID) LEFT JOIN RRA_WEBSPACE ON "
        "(ENDCONTRACTS.HC_ID=RRA_CONTRACTID AND RRA_LEVEL=0 AND RRA_LASTTS=:1) WHERE HOSTINGCONTRACTS.HC_SERVERID=:2 "
        "AND (HOSTINGCONTRACTS.HC_MAXCUSTOMERS IS NOT NULL OR HOSTINGPLANS.HP_MAXCUSTOMERS IS NOT NULL) AND "
        "(ENDCONTRACTS.HC_MAXCUSTOMERS IS NULL AND ENDPLANS.HP_MAXCUSTOMERS IS NULL) GROUP BY "
        "HOSTINGCONTRACTS.HC_ID");
    sums->bindInt64(&now);
    sums->bindUInt64(&serverId);
    sums->execute();
    std::vector<std::pair<uint64_t, Rrd::Sample>> resellers;
    while (DB::Row* row = sums->fetchRow()) {
        Rrd::Sample s;
        for (const char* col : {"SUM1", "SUM2"})
            s.push_back(row->isNull(col) ? std::nullopt : std::optional<int64_t>(row->int64(col)));
        resellers.emplace_back(row->uint64("HC_ID"), std::move(s));
    }
    for (const auto& [id, s] : resellers)
        Rrd::Rrd::update(conn, "WEBSPACE", "CONTRACTID", id, now, Rrd::Rrd::GAUGE, s,
            &Rrd::Webspace::createDefaultArchives);
    tx.commit();
}

void Stats::mailQuota(QvcpRequest& request, const nlohmann::json& data)
{
    if (!arrayReport(data, "mailquota.report"))
        return;
    Objects::Server::Ptr server = Objects::Server::get(request);
    uint64_t serverId = server->getId();
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    DB_TIME now = Date().toDbTime();
    for (const auto& entry : data) {
        const std::string contract = entry.at("contract").get<std::string>();
        const std::string folder = entry.at("folder").get<std::string>();
        auto st = conn.prepare("SELECT MB_ID FROM HOSTINGCONTRACTS, MAILBOXES WHERE HC_MAILSERVERID=:1 AND HC_NAME=:2 "
                               "AND HC_ID=MB_CONTRACTID AND MB_FOLDER=:3 AND MB_TYPE=1");
        st->bindUInt64(&serverId);
        st->bindString(contract.c_str());
        st->bindString(folder.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            continue;
        uint64_t id = row->uint64("MB_ID");
        uint64_t count = unsignedOf(entry, "count");
        uint64_t size = unsignedOf(entry, "size");
        auto up = conn.prepare("UPDATE MAILBOXES SET MB_STATCOUNT=:1, MB_STATSIZE=:2, MB_STATTS=:3 WHERE MB_ID=:4");
        up->bindUInt64(&count);
        up->bindUInt64(&size);
        up->bindDateTime(&now);
        up->bindUInt64(&id);
        up->execute();
    }
    tx.commit();
}

} // namespace Internal
