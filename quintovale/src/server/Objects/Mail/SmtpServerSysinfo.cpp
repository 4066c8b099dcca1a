// The "smtpserver" section of an agent's system report: the SMTP service
// row of the reporting server, its feature rows and the supporting units,
// with a configuration push when Postfix was upgraded.

#include "server/Objects/Mail/SmtpServer.h"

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

    for (const nlohmann::json& element : section) {
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
            element["type"].get<std::string>() != "postfix")
            continue;
        const std::string binversion = smtpReported(element, "binversion", 64);
        const std::string pkgversion = smtpReported(element, "pkgversion", 64);
        const std::string config = smtpReported(element, "config", 255);
        const std::string clamav = smtpReported(element, "clamav", 64);
        const std::string postgrey = smtpReported(element, "postgrey", 64);
        const std::string spamassassin = smtpReported(element, "spamassassin", 64);
        const std::string dkim = smtpReported(element, "dkim", 64);
        const std::string srs = smtpReported(element, "srs", 64);
        const bool dane = element.contains("dane") && element["dane"].is_boolean() && element["dane"].get<bool>();
        uint64_t revision = 0;
        if (element.contains("revision") && element["revision"].is_number_integer() &&
            element["revision"].get<int64_t>() >= 0)
            revision = element["revision"].get<uint64_t>();

        const uint32_t saSoftware = spamassassin.empty() ? 0 : 1;
        const uint32_t glSoftware = postgrey.empty() ? 0 : 1;
        const uint32_t avSoftware = clamav.empty() ? 0 : 1;
        const uint32_t type = 0;

        bool exists = false, managed = false, useAv = false, useSa = false, limit = false, useGl = false;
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
                useAv = row->uint32("MS_CFG_USE_AV") != 0;
                useSa = row->uint32("MS_CFG_USE_SA") != 0;
                limit = row->uint32("MS_OUTBOUND_LIMIT") == 1;
                useGl = row->uint32("MS_CFG_USE_GL") == 1;
                id = row->uint64("MS_ID");
                storedRevision = row->uint64("MS_CONFIGVERSION");
            }
        }
        if (exists) {
            {
                auto st = db.prepare(
                    "UPDATE MAILSERVERS SET MS_NAME=:1, MS_TYPE=:2, MS_CONFIGPATH=:3, MS_VERSION=:4, MS_PKGVERSION=:5, "
                    "MS_FOUND=1, MS_CLIENTVERSION=:7, MS_SA_SOFTWARE=:8, MS_SA_VERSION=:9, MS_GL_SOFTWARE=:10, "
                    "MS_GL_VERSION=:11, MS_AV_SOFTWARE=:12, MS_AV_VERSION=:13 WHERE MS_ID=:6");
                st->bindString("postfix");
                st->bindUInt32(&type);
                st->bindString(config.c_str());
                st->bindString(binversion.c_str());
                st->bindString(pkgversion.c_str());
                st->bindUInt64(&id);
                st->bindUInt64(&revision);
                st->bindUInt32(&saSoftware);
                st->bindString(smtpOrNull(spamassassin));
                st->bindUInt32(&glSoftware);
                st->bindString(smtpOrNull(postgrey));
                st->bindUInt32(&avSoftware);
                st->bindString(smtpOrNull(clamav));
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
            auto st = db.prepare(
                "INSERT INTO MAILSERVERS (MS_SERVERID, MS_TYPE, MS_NAME, MS_CONFIGPATH, MS_VERSION, MS_PKGVERSION, "
                "MS_FOUND, MS_MANAGED, MS_CONFIGVERSION, MS_CLIENTVERSION, MS_SA_SOFTWARE, MS_SA_VERSION, "
                "MS_GL_SOFTWARE, MS_GL_VERSION, MS_AV_SOFTWARE, MS_AV_VERSION) VALUES (:1, :2, :3, :4, :5, :6, 1, 0, "
                "0, "
                ":7, :8, :9, :10, :11, :12, :13)");
            st->bindUInt64(&serverId);
            st->bindUInt32(&type);
            st->bindString("postfix");
            st->bindString(smtpOrNull(config));
            st->bindString(smtpOrNull(binversion));
            st->bindString(smtpOrNull(pkgversion));
            st->bindUInt64(&revision);
            st->bindUInt32(&saSoftware);
            st->bindString(smtpOrNull(spamassassin));
            st->bindUInt32(&glSoftware);
            st->bindString(smtpOrNull(postgrey));
            st->bindUInt32(&avSoftware);
            st->bindString(smtpOrNull(clamav));
            st->execute();
            st.reset();
            id = db.lastInsertId();
        }

        {
            auto st = db.prepare("UPDATE SERVICEFEATURES SET SF_FOUND=0 WHERE SF_SERVICE=2 AND SF_SERVERID=:1");
            st->bindUInt64(&id);
            st->execute();
        }
        bool dkimOn = false, srsOn = false, daneOn = false;
        if (!dkim.empty())
            registerServiceFeature(db, id, "DKIM", "OpenDKIM", dkim, dkimOn);
        if (!srs.empty())
            registerServiceFeature(db, id, "SRS", "PostSRSd", srs, srsOn);
        if (dane)
            registerServiceFeature(db, id, "DANE", nullptr, "", daneOn);

        if (element.contains("units") && element["units"].is_object()) {
            const nlohmann::json& units = element["units"];
            const struct {
                const char* key;
                const char* title;
                const char* description;
                const char* impact;
                const char* icon;
                bool watched;
            } known[] = {
                {"postfix", "Postfix", "Sending and receiving e-mails", "E-Mails can't be sent or received.",
                 "email-outline", true},
                {"qvlogparse", "Mail Log Parser", "Count number of sent and received e-mails",
                 "Number of sent and received e-mails can't be counted.", "chart-areaspline", true},
                {"clamav", "ClamAV", "Virus scanner", "E-Mail can't be scanned for harmful content.",
                 "shield-bug-outline", useAv},
                {"clamav-milter", "ClamAV Milter", "Connect mail server to virus scanner",
                 "E-Mail can't be scanned for harmful content.", "shield-bug-outline", useAv},
                {"spamassassin", "SpamAssassin", "Content analysis to detect spam messages",
                 "E-Mail can't be classified as spam.", "email-search-outline", useSa},
                {"qvsam", "SpamAssassin Milter", "Connect mail server to spam scanner",
                 "E-Mail can't be classified as spam.", "email-search-outline", useSa},
                {"qvpolicyd", "Policy Service", "Limit number of outbound e-mails",
                 "Number of outbound e-mails can't be limited.", "timer-check-outline", limit},
                {"dkim", "DKIM", "Add DKIM signature to outbound mails",
                 "Outbound e-mails can't be signed with DKIM signature.", "email-seal-outline", dkimOn},
                {"srs", "SRS", "Rewrite some mail headers on forwarding to pass SPF checks",
                 "Forwarded e-mails may fail SPF check at recipients' mail server.", "email-arrow-right-outline", srsOn},
                {"postgrey", "Postgrey", "Reduce spam using Greylisting method", "Decreased spam detection results.",
                 "shield-outline", useGl},
            };
            for (const auto& k : known) {
                // The unit name goes back to this agent only; it is read like
                // every reported text, so a malformed one is skipped alone.
                const std::string unit = smtpReported(units, k.key, 255);
                if (unit.empty())
                    continue;
                auto service = server.addService(Server::ServiceStatus::SMTP, k.key, k.title, unit, k.description,
                    k.impact, k.icon);
                if (managed && k.watched)
                    service->watch(nullptr);
            }
        }

        if (configVersion >= 1 && configVersion <= 67 && managed)
            SmtpServer(server, db, "en").fixAliases(db);
    }
}

} // namespace Objects
