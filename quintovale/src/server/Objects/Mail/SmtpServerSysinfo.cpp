// The "smtpserver" section of an agent's system report: the SMTP service
// row of the reporting server, its feature rows and the supporting units,
// with a configuration push when Postfix was upgraded.

#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Mail/MailFilters.h"

#include "server/Objects/Servers/Server.h"

#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

namespace {

// A reported text that fits its column; a longer one (or one of another
// type) counts as not reported, so that a hostile or broken agent neither
// fills the database nor gets one long value refused with the whole report.
std::string smtpReported(const nlohmann::json& element, const char* key, size_t limit)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return "";
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() <= limit)
        return text;
    Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(smtpserver): '%s' of %zu bytes refused", key, text.size());
    return "";
}

const char* smtpOrNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

void registerServiceFeature(DB::Connection& db, uint64_t serviceId, const char* feature, const char* software,
    const std::string& version, bool& enabled)
{
    bool exists = false;
    {
        auto st = db.prepare("SELECT * FROM SERVICEFEATURES WHERE SF_SERVICE=2 AND SF_SERVERID=:1 AND SF_FEATURE=:2");
        st->bindUInt64(&serviceId);
        st->bindString(feature);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            exists = true;
            if (row->uint32("SF_ENABLED") == 1)
                enabled = true;
        }
    }
    if (exists) {
        auto st = db.prepare("UPDATE SERVICEFEATURES SET SF_FOUND=1, SF_VERSION=:1 WHERE SF_SERVICE=2 AND "
                             "SF_SERVERID=:2 AND SF_FEATURE=:3");
        st->bindString(smtpOrNull(version));
        st->bindUInt64(&serviceId);
        st->bindString(feature);
        st->execute();
        return;
    }
    auto st = db.prepare("INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE, SF_SOFTWARE, "
                         "SF_VERSION, SF_FOUND, SF_ENABLED) VALUES (2, :1, :2, :3, :4, 1, 0)");
    st->bindUInt64(&serviceId);
    st->bindString(feature);
    st->bindString(software);
    st->bindString(smtpOrNull(version));
    st->execute();
}

void SmtpServer::parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& section, int configVersion)
{
    if (!section.is_array() && !section.is_null())
        throw std::runtime_error("SYSINFO(smtpserver): array expected");
    const uint64_t serverId = server.getId();
    {
        auto st = db.prepare("UPDATE MAILSERVERS SET MS_FOUND=0 WHERE MS_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    if (section.is_null())
        return;

    const std::vector<MailFilter>& filters = mailFilters();
    for (const nlohmann::json& element : section) {
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
            element["type"].get<std::string>() != "postfix")
            continue;
        const std::string binversion = smtpReported(element, "binversion", 64);
        const std::string pkgversion = smtpReported(element, "pkgversion", 64);
        const std::string config = smtpReported(element, "config", 255);
        // What each filter's software reported: its version, or for a
        // capability of Postfix itself "1" when present.
        std::vector<std::string> reported(filters.size());
        for (size_t i = 0; i < filters.size(); ++i) {
            const MailFilter& f = filters[i];
            if (!f.reported)
                continue;
            if (f.software)
                reported[i] = smtpReported(element, f.reported, 64);
            else if (element.contains(f.reported) && element[f.reported].is_boolean() &&
                     element[f.reported].get<bool>())
                reported[i] = "1";
        }
        uint64_t revision = 0;
        if (element.contains("revision") && element["revision"].is_number_integer() &&
            element["revision"].get<int64_t>() >= 0)
            revision = element["revision"].get<uint64_t>();

        // The software columns of the filters kept in MAILSERVERS, in the
        // order their placeholders follow the row's own.
        std::string softwareSet, softwareColumns, softwareValues;
        std::vector<size_t> columnFilters;
        for (size_t i = 0; i < filters.size(); ++i)
            if (filters[i].softwareColumns)
                columnFilters.push_back(i);
        std::vector<uint32_t> softwareCodes(filters.size(), 0);
        for (size_t n = 0; n < columnFilters.size(); ++n) {
            const size_t i = columnFilters[n];
            const std::string prefix = filters[i].softwareColumns;
            const std::string first = ":" + std::to_string(8 + 2 * n), second = ":" + std::to_string(9 + 2 * n);
            softwareSet += ", " + prefix + "_SOFTWARE=" + first + ", " + prefix + "_VERSION=" + second;
            softwareColumns += ", " + prefix + "_SOFTWARE, " + prefix + "_VERSION";
            softwareValues += ", " + first + ", " + second;
            softwareCodes[i] = reported[i].empty() ? 0 : 1;
        }
        auto bindSoftware = [&](DB::Statement& st) {
            for (size_t i : columnFilters) {
                st.bindUInt32(&softwareCodes[i]);
                st.bindString(smtpOrNull(reported[i]));
            }
        };
        const uint32_t type = 0;

        bool exists = false, managed = false;
        // Whether each filter's daemons are to be watched: its switch.
        std::vector<char> on(filters.size(), 0);
        std::string oldVersion = "0";
        uint64_t id = 0, storedRevision = 0;
        {
            auto st = db.prepare("SELECT * FROM MAILSERVERS WHERE MS_TYPE=:1 AND MS_SERVERID=:2");
            st->bindUInt32(&type);
            st->bindUInt64(&serverId);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                if (!row->isNull("MS_VERSION"))
                    oldVersion = row->string("MS_VERSION");
                managed = row->uint32("MS_MANAGED") != 0;
                for (size_t i = 0; i < filters.size(); ++i)
                    if (filters[i].column)
                        on[i] = row->uint32(filters[i].column) != 0;
                id = row->uint64("MS_ID");
                storedRevision = row->uint64("MS_CONFIGVERSION");
            }
        }
        if (exists) {
            {
                const std::string sql =
                    "UPDATE MAILSERVERS SET MS_NAME=:1, MS_TYPE=:2, MS_CONFIGPATH=:3, MS_VERSION=:4, MS_PKGVERSION=:5, "
                    "MS_FOUND=1, MS_CLIENTVERSION=:7" +
                    softwareSet + " WHERE MS_ID=:6";
                auto st = db.prepare(sql.c_str());
                st->bindString("postfix");
                st->bindUInt32(&type);
                st->bindString(config.c_str());
                st->bindString(binversion.c_str());
                st->bindString(pkgversion.c_str());
                st->bindUInt64(&id);
                st->bindUInt64(&revision);
                bindSoftware(*st);
                st->execute();
            }
            if (common::Util::compareVersion(oldVersion, binversion) < 0) {
                Log::log(Log::INFO, 0, nullptr, 0,
                    "postfix: version changed from " + oldVersion + " to " + binversion + ", updating configuration...");
                SmtpServer(server, db, "en").updateConfig(db);
            } else if (managed && storedRevision > revision) {
                // A change stored while its send found no agent, or one the
                // agent's files do not hold: it goes out now rather than at
                // the next version change.
                Log::log(Log::INFO, 0, nullptr, 0,
                    "postfix: configuration revision " + std::to_string(storedRevision) + " ahead of the agent's " +
                        std::to_string(revision) + ", sending it");
                SmtpServer(server, db, "en").updateConfig(db);
            }
        } else {
            const std::string sql = "INSERT INTO MAILSERVERS (MS_SERVERID, MS_TYPE, MS_NAME, MS_CONFIGPATH, MS_VERSION, "
                                    "MS_PKGVERSION, MS_FOUND, MS_MANAGED, MS_CONFIGVERSION, MS_CLIENTVERSION" +
                                    softwareColumns + ") VALUES (:1, :2, :3, :4, :5, :6, 1, 0, 0, :7" +
                                    softwareValues + ")";
            auto st = db.prepare(sql.c_str());
            st->bindUInt64(&serverId);
            st->bindUInt32(&type);
            st->bindString("postfix");
            st->bindString(smtpOrNull(config));
            st->bindString(smtpOrNull(binversion));
            st->bindString(smtpOrNull(pkgversion));
            st->bindUInt64(&revision);
            bindSoftware(*st);
            st->execute();
            st.reset();
            id = db.lastInsertId();
        }

        {
            auto st = db.prepare("UPDATE SERVICEFEATURES SET SF_FOUND=0 WHERE SF_SERVICE=2 AND SF_SERVERID=:1");
            st->bindUInt64(&id);
            st->execute();
        }
        for (size_t i = 0; i < filters.size(); ++i) {
            if (!filters[i].feature || reported[i].empty())
                continue;
            bool enabled = false;
            registerServiceFeature(db, id, filters[i].feature, filters[i].software,
                filters[i].software ? reported[i] : std::string(), enabled);
            on[i] = enabled;
        }

        if (element.contains("units") && element["units"].is_object()) {
            const nlohmann::json& units = element["units"];
            struct Line {
                const MailFilterUnit* unit;
                bool watched;
            };
            static const MailFilterUnit kPostfix[] = {
                {"postfix", "Postfix", "Sending and receiving e-mails", "E-Mails can't be sent or received.",
                    "email-outline"},
                {"qvlogparse", "Mail Log Parser", "Count number of sent and received e-mails",
                    "Number of sent and received e-mails can't be counted.", "chart-areaspline"},
            };
            std::vector<Line> known = {{&kPostfix[0], true}, {&kPostfix[1], true}};
            for (size_t i = 0; i < filters.size(); ++i)
                for (const MailFilterUnit& unit : filters[i].units)
                    known.push_back({&unit, on[i] != 0});
            for (const Line& k : known) {
                // The unit name goes back to this agent only; it is read like
                // every reported text, so a malformed one is skipped alone.
                const std::string unit = smtpReported(units, k.unit->key, 255);
                if (unit.empty())
                    continue;
                auto service = server.addService(Server::ServiceStatus::SMTP, k.unit->key, k.unit->title, unit,
                    k.unit->description, k.unit->impact, k.unit->icon);
                if (managed && k.watched)
                    service->watch(nullptr);
            }
        }

        if (configVersion >= 1 && configVersion <= 67 && managed)
            SmtpServer(server, db, "en").fixAliases(db);
    }
}

} // namespace Objects
