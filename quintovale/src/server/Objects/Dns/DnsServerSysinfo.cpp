// The "dnsserver" section of an agent's system report: the name server row
// of the reporting server, its unit, and for a managed name server the
// catching up of a pending dnssec-policy switch and of its templates' zone
// changes.

#include "server/Objects/Dns/DnsServer.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <limits>
#include <memory>

namespace Objects {

namespace {

// A reported text that fits its column; a longer one (or one of another
// type) counts as not reported, so that a hostile or broken agent neither
// fills the database nor gets the whole report refused for one value.
std::string nsReported(const nlohmann::json& element, const char* key, size_t limit)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return "";
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > limit) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(dnsserver): '%s' of %zu bytes refused", key, text.size());
        return "";
    }
    // The unit name goes back into a command to the agent and the rest is
    // shown as the software's facts: a line break or other control
    // character in them is no version, path or unit.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(dnsserver): '%s' with control characters refused", key);
            return "";
        }
    }
    return text;
}

// A reported number as unsigned 32 bits; another type, a negative number or
// one beyond the column counts as 0.
uint32_t nsReportedNumber(const nlohmann::json& element, const char* key)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_number_integer())
        return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(it->get<uint64_t>())
                                                                           : 0;
    const int64_t v = it->get<int64_t>();
    return v >= 0 && v <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) ? static_cast<uint32_t>(v) : 0;
}

const char* nsOrNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

void DnsServer::parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& list)
{
    if (!list.is_null() && !list.is_array())
        throw std::runtime_error("SYSINFO(dnsserver): array expected");
    const uint64_t serverId = server.getId();
    {
        auto st = conn.prepare("UPDATE NAMESERVERS SET NS_FOUND=0 WHERE NS_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    if (list.is_null())
        return;

    for (const nlohmann::json& element : list) {
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
            element["type"].get<std::string>() != "bind")
            continue;
        const std::string type = "bind";
        const std::string binversion = nsReported(element, "binversion", 10);
        const std::string pkgversion = nsReported(element, "pkgversion", 50);
        const std::string config = nsReported(element, "config", 255);
        uint32_t features = nsReportedNumber(element, "features");
        if (element.contains("dnssecPolicy") && element["dnssecPolicy"].is_boolean() &&
            element["dnssecPolicy"].get<bool>())
            features |= kFeatureDnssecPolicy;
        const uint32_t revision = nsReportedNumber(element, "revision");
        const uint32_t typeNumber = 0;

        bool exists = false, managed = false;
        {
            auto st = conn.prepare("SELECT * FROM NAMESERVERS WHERE NS_NAME=:1 AND NS_SERVERID=:2");
            st->bindString(type.c_str());
            st->bindUInt64(&serverId);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                managed = row->uint32("NS_MANAGED") != 0;
            }
        }
        if (exists) {
            auto st = conn.prepare("UPDATE NAMESERVERS SET NS_NAME=:1, NS_CONFIGPATH=:2, NS_VERSION=:3, "
                                   "NS_PKGVERSION=:4, NS_FOUND=1, NS_CLIENTVERSION=:5, NS_FEATURES=:6 WHERE "
                                   "NS_SERVERID=:7 AND NS_TYPE=:8");
            st->bindString(type.c_str());
            st->bindString(nsOrNull(config));
            st->bindString(nsOrNull(binversion));
            st->bindString(nsOrNull(pkgversion));
            st->bindUInt32(&revision);
            st->bindUInt32(&features);
            st->bindUInt64(&serverId);
            st->bindUInt32(&typeNumber);
            st->execute();
        } else {
            auto st = conn.prepare(
                "INSERT INTO NAMESERVERS (NS_SERVERID, NS_TYPE, NS_NAME, NS_CONFIGPATH, NS_VERSION, NS_PKGVERSION, "
                "NS_FOUND, NS_MANAGED, NS_CONFIGVERSION, NS_CLIENTVERSION, NS_FEATURES) VALUES (:1, :2, :3, :4, :5, "
                ":6, "
                "1, 0, 0, :7, :8)");
            st->bindUInt64(&serverId);
            st->bindUInt32(&typeNumber);
            st->bindString(type.c_str());
            st->bindString(nsOrNull(config));
            st->bindString(nsOrNull(binversion));
            st->bindString(nsOrNull(pkgversion));
            st->bindUInt32(&revision);
            st->bindUInt32(&features);
            st->execute();
        }

        if (element.contains("units") && element["units"].is_object() && element["units"].contains("bind")) {
            // A malformed unit name is skipped like every reported text
            // instead of ending the report.
            const std::string unit = nsReported(element["units"], "bind", 255);
            if (!unit.empty()) {
                auto service = server.addService(Server::ServiceStatus::DNS, "bind", "bind", unit,
                    "Domain Name System (DNS) Server", "Domain names can't be resolved to IP addresses.", "file-tree");
                if (managed)
                    service->watch(nullptr);
            }
        }

        if (!managed)
            continue;
        DnsServer nameServer(server, conn, "en");
        if (nameServer._dnssecPolicyAvailable && !nameServer._dnssecPolicyActive) {
            // The revision sent with the switch is stored: kept in memory
            // only, the confirming answer would record it as applied, the
            // next save would raise the stored one to the same number, and
            // that save's configuration would never be sent.
            ++nameServer._configVersion;
            {
                auto st = conn.prepare("UPDATE NAMESERVERS SET NS_CONFIGVERSION=:1 WHERE NS_ID=:2");
                st->bindInt32(&nameServer._configVersion);
                st->bindUInt64(&nameServer._id);
                st->execute();
            }
            nameServer.updateConfig(conn);
        }
        std::vector<uint64_t> templates;
        {
            auto st = conn.prepare("SELECT DT_ID FROM DNSTEMPLATES WHERE DT_PRISRV=:1 ORDER BY DT_ID");
            st->bindUInt64(&nameServer._id);
            st->execute();
            while (DB::Row* row = st->fetchRow())
                templates.push_back(row->uint64("DT_ID"));
        }
        for (uint64_t templateId : templates)
            DnsLog::updateDns(conn, static_cast<unsigned long>(templateId));
    }
}

} // namespace Objects
