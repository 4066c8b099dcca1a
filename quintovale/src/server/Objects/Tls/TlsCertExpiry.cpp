// The expiry pass: renewal information, renewals and the expiry reminders
// of certificates.

#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/NotInBuild.h"

#include "server/Objects/Mail/HtmlMail.h"
#include "server/Objects/Plans/PanelMailTemplate.h"
#include "server/Objects/Users/Permissions.h"
#include "server/Process/QvDefaults.h"

#include "common/StandIn.h"
#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCert.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// One pass at a time: a timer job and the end of a pending-operation pass
// may meet, and two passes would send the same reminder twice.
std::mutex expiryMutex;

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
    const size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}

struct Recipient {
    uint64_t userId;
    std::string language;
    std::string address;
};

} // namespace

void TlsCert::sendReminder(DB::Connection& db, unsigned long customerId, const std::string& lang,
                           const std::string& address, int, const TlsCert& cert)
{
    std::string serial;
    try {
        serial = cert.hasCertObj() ? cert.serial() : std::string();
        const PanelMailTemplate mail(db, customerId, "SSLEXPIRY", lang, lang);
        std::string subject = mail.getMailSubject();
        std::string message = mail.getMailMessage();
        const long days = (cert._validTo - Date()).toDays();
        replaceFirst(subject, "###NAME###", cert._name);
        replaceFirst(message, "###NAME###", "`" + cert._name + "`");
        replaceFirst(message, "###ISSUER###", "`" + cert._issuer + "`");
        replaceFirst(message, "###SERIAL###", "`" + serial + "`");
        replaceFirst(message, "###DAYS###", std::to_string(days));
        HtmlMail::sendMail(db, customerId, "", address, subject, message, lang, "Europe/Berlin", "", "");
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to send SSL Reminder mail (%s): %s", serial.c_str(), e.what());
    }
}

void TlsCert::ariResult(std::unique_ptr<TlsCert> cert, const nlohmann::json& result)
{
    if (!result.is_object() || !result.contains("suggestedWindow") || !result["suggestedWindow"].is_object() ||
        !result["suggestedWindow"].contains("start") || !result["suggestedWindow"].contains("end") ||
        !result["suggestedWindow"]["start"].is_string() || !result["suggestedWindow"]["end"].is_string()) {
        Log::log(Log::ERR, 0, nullptr, 0, "Resulting ARI response does not contain start/end date -> unable to continue!");
        return;
    }
    Date start, end;
    start.setRfc3339(result["suggestedWindow"]["start"].get<std::string>().c_str());
    end.setRfc3339(result["suggestedWindow"]["end"].get<std::string>().c_str());
    const long window = (end - start).toSeconds();
    Date moment = start;
    if (window > 0)
        moment.addHMS(0, 0, common::Util::getRandom() % static_cast<unsigned long>(window));
    const Date now;
    if (moment < now) {
        Log::logf(Log::INFO, 0, nullptr, 0, "ARI window reached starting renewal: (cert: %s)", cert->_name.c_str());
        // The renewal is an order job, and jobs are not part of this build:
        // the check is not recorded, so the next pass asks again.
        notInBuild("TLS certificate jobs (TlsJob)");
    }
    DB::Connection db = DbPool::getConnection();
    Stmt s(db.prepare("UPDATE SSLCERTS SET SSL_LASTARI=:1 WHERE SSL_ID=:2"));
    s->bindDateTime(now);
    s->bindUInt64(&cert->_id);
    s->execute();
}

void TlsCert::checkExpiring(DB::Connection& db)
{
    std::lock_guard<std::mutex> pass(expiryMutex);
    const uint32_t ariInterval = QvDefaults::getUInt32("tls.ari.interval", "12");
    // Renewal information and renewals need the certificates' providers,
    // products and order jobs, which are not part of this build; the
    // reminders below do not.
    if (ariInterval != 0)
        notInBuildOnce("Renewal information and automatic renewals of TLS certificates");

    const Date now;
    std::vector<std::unique_ptr<TlsCert>> due;
    {
        Stmt s(db.prepare("SELECT SSLCERTS.* FROM SSLCERTS WHERE SSL_REMINDER > 0 AND ( (SSL_WARNDATE1 < :1 AND "
                          "(SSL_REMINDERSENT < SSL_WARNDATE1 OR SSL_REMINDERSENT IS NULL) ) OR (SSL_WARNDATE2 < :1 AND "
                          "(SSL_REMINDERSENT < SSL_WARNDATE2 OR SSL_REMINDERSENT IS NULL) ) )"));
        s->bindDateTime(now);
        s->execute();
        // Read whole first: building an object reads further rows.
        std::vector<uint64_t> ids;
        while (DB::Row* row = s->fetchRow())
            ids.push_back(row->uint64("SSL_ID"));
        s.reset();
        for (uint64_t id : ids) {
            try {
                due.push_back(std::make_unique<TlsCert>(db, id, "en"));
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Can't check expiry of TLS certificate %lu: %s", id, e.what());
            }
        }
    }
    for (const auto& cert : due) {
        const long days = (cert->_validTo - now).toDays();
        // Marked before any mail goes out: a failing mail never makes the
        // next pass send the others again.
        {
            Stmt s(db.prepare("UPDATE SSLCERTS SET SSL_REMINDERSENT=:1 WHERE SSL_ID=:2"));
            s->bindDateTime(now);
            s->bindUInt64(&cert->_id);
            s->execute();
        }
        const std::string serial = cert->hasCertObj() ? cert->serial() : std::string();
        const auto logSent = [&](const std::string& address) {
            Log::logf(Log::INFO, 0, nullptr, 0,
                      "SSL certificate for '%s' (serial: %s) expiring in %li days - sent notification to %s",
                      cert->_name.c_str(), serial.c_str(), days, address.c_str());
        };
        if (cert->_reminderPermitted) {
            std::vector<Recipient> users;
            {
                Stmt s(db.prepare("SELECT U_ID, U_LANGUAGE, CON_EMAIL FROM USERS, CONTACTS WHERE U_CUSTOMERID=:1 AND "
                                  "U_DELETED=0 AND U_CONTACTID=CON_ID AND CON_EMAIL IS NOT NULL AND CON_EMAIL <> ''"));
                s->bindUInt64(&cert->_ownerId);
                s->execute();
                while (DB::Row* row = s->fetchRow()) {
                    const std::string lang = row->isNull("U_LANGUAGE") ? "" : row->string("U_LANGUAGE");
                    users.push_back({row->uint64("U_ID"), lang.empty() ? "de" : lang, row->string("CON_EMAIL")});
                }
            }
            for (const Recipient& r : users) {
                if (r.address.empty() ||
                    !Permissions::hasUserPermission(db, cert->_ownerId, r.userId, Permissions::MOD_PANEL, 12))
                    continue;
                sendReminder(db, static_cast<unsigned long>(cert->_ownerId), r.language, r.address,
                             static_cast<int>(days), *cert);
                logSent(r.address);
            }
        }
        if (!cert->_reminderEmail.empty()) {
            sendReminder(db, static_cast<unsigned long>(cert->_ownerId), "de", cert->_reminderEmail,
                         static_cast<int>(days), *cert);
            logSent(cert->_reminderEmail);
        }
    }
}

} // namespace Objects
