// The expiry pass: renewal information, renewals and the expiry reminders
// of certificates.

#include "server/Objects/Core/ContractStatus.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsLog.h"
#include "server/Objects/Tls/TlsProvider.h"
#include "server/VeviRi.h"

#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/PanelMailTemplate.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/QvDefaults.h"

#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace Objects {

namespace {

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

bool TlsCert::sendReminder(DB::Connection& db, unsigned long customerId, const std::string& lang,
                           const std::string& address, int, const TlsCert& cert, const Date& claimedAt)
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
        // Sent once the pass has given its connection back: a slow sendmail
        // child would hold every writer behind it.
        // A mail the server never took leaves the reminder due again, unless
        // a later pass marked it meanwhile. A certificate with several
        // recipients then reminds the others twice rather than this one
        // never.
        const uint64_t id = cert._id;
        auto giveBack = [id, claimedAt] {
            DB::Connection conn = DbPool::getConnection();
            auto s = conn.prepare("UPDATE SSLCERTS SET SSL_REMINDERSENT=NULL WHERE SSL_ID=:1 AND SSL_REMINDERSENT=:2");
            s->bindUInt64(&id);
            s->bindDateTime(claimedAt);
            s->execute();
            if (s->affectedRows() != 0)
                Log::logf(Log::INFO, 0, nullptr, 0, "TLS certificate %lu: reminder not taken, due again",
                          static_cast<unsigned long>(id));
        };
        HtmlMail::compose(db, customerId, "", address, subject, message, lang, "Europe/Berlin", "", "")
            .deliverOnceGivenBack("the TLS reminder mail (" + serial + ")", giveBack);
        return true;
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to send SSL Reminder mail (%s): %s", serial.c_str(), e.what());
        return false;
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
        // The job stops further checks; the check time stays as it was.
        try {
            startRenewal(cert->_id, Renewal::Ari);
        } catch (const std::exception& e) {
            // No job: the next pass asks again.
            Log::logf(Log::ERR, 0, nullptr, 0, "TLS certificate %lu not renewed: %.300s",
                      static_cast<unsigned long>(cert->_id), e.what());
        }
        return;
    }
    DB::Connection db = DbPool::getConnection();
    auto s = db.prepare("UPDATE SSLCERTS SET SSL_LASTARI=:1 WHERE SSL_ID=:2");
    s->bindDateTime(now);
    s->bindUInt64(&cert->_id);
    s->execute();
}

void TlsCert::checkAri(DB::Connection& db, uint32_t intervalHours)
{
    const Date now;
    Date since = now;
    since.subtractHMS(intervalHours, 0, 0);
    struct Due {
        uint64_t id;
        std::string module;
        nlohmann::json configuration;
    };
    std::vector<Due> due;
    {
        auto s = db.prepare(
            "SELECT DISTINCT SSLCERTS.*, SSLPROVIDERS.*, CUST_LOCKED, HC_LOCKED_V3, TJ_ID FROM SSLCERTS LEFT JOIN "
            "SUBDOMAINS ON (SSL_ID=SD_SSL_CERTID) LEFT JOIN DOMAINS ON (SD_DOMAINID=D_ID) LEFT JOIN HOSTINGCONTRACTS "
            "ON "
            "(D_CONTRACTID=HC_ID) LEFT JOIN CUSTOMERS ON (HC_CUSTOMERID=CUST_ID) LEFT JOIN TLSJOBS ON "
            "(TJ_SSLID=SSL_ID), "
            "SSLPRODUCTS, SSLACCOUNTS, SSLPROVIDERS WHERE (SSL_LASTARI < :1 OR SSL_LASTARI IS NULL) AND "
            "SSL_RENEWALDATE "
            "> :2 AND SSL_PRODUCTID=SPR_ID AND SPR_ACCOUNTID=SA_ID AND SA_PROVIDERID=SP_ID AND "
            "(SP_MODULE='ssl-letsencrypt' "
            "OR SP_MODULE='vevi') AND SSL_STATUS=2 ORDER BY SSL_ID");
        s->bindDateTime(since);
        s->bindDateTime(now);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const uint64_t id = row->uint64("SSL_ID");
            const std::string name = row->isNull("SSL_NAME") ? "" : row->string("SSL_NAME");
            if (!row->isNull("CUST_LOCKED") && row->uint32("CUST_LOCKED") == 2) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "VEVI2: not renewing '%s': customer locked", name.c_str());
                continue;
            }
            if (!row->isNull("HC_LOCKED_V3") &&
                ContractStatus(row->uint64("HC_LOCKED_V3")).suspended(ContractStatus::Service::Webspace)) {
                Log::logf(Log::DEBUG, 0, nullptr, 0,
                          "VEVI2: not starting ARI request '%s': webspace subscription disabled", name.c_str());
                continue;
            }
            if (!row->isNull("TJ_ID")) {
                Log::logf(Log::DEBUG, 0, nullptr, 0,
                          "VEVI2: tlsjob for certificate '%s' already exists -> not starting ari request!",
                          name.c_str());
                continue;
            }
            // A certificate used by several subdomains comes once per
            // subdomain: it is checked once.
            if (std::any_of(due.begin(), due.end(), [id](const Due& d) { return d.id == id; }))
                continue;
            const TlsProvider provider(row, "en");
            due.push_back({id, provider.getModule(), provider.getConfiguration()});
            if (due.size() == kAriRunsPerPass)
                break;
        }
    }
    for (Due& d : due)
        VeviRi::run(d.module, d.configuration, std::make_unique<TlsCert>(db, d.id, "en"), &TlsCert::ariResult);
}

void TlsCert::startRenewals(DB::Connection& db)
{
    const Date now;
    Date orderCheck = now;
    orderCheck.subtractHMS(0, 15, 0);
    struct Due {
        uint64_t id;
        bool started;
    };
    std::vector<Due> due;
    {
        auto s = db.prepare(
            "SELECT DISTINCT SSLCERTS.*, HC_LOCKED_V3, CUST_LOCKED, TJ_ID FROM SSLCERTS LEFT JOIN SUBDOMAINS ON "
            "(SSL_ID=SD_SSL_CERTID) LEFT JOIN DOMAINS ON (SD_DOMAINID=D_ID) LEFT JOIN HOSTINGCONTRACTS ON "
            "(D_CONTRACTID=HC_ID) LEFT JOIN CUSTOMERS ON (HC_CUSTOMERID=CUST_ID) LEFT JOIN TLSJOBS ON "
            "(TJ_SSLID=SSL_ID), "
            "SSLPRODUCTS, SSLACCOUNTS, SSLPROVIDERS WHERE (SSL_VALIDTO IS NULL OR (SSL_RENEWALDATE < :1 AND "
            "SSL_AUTORENEW=1)) AND (SSL_ORDERCHECK IS NULL OR SSL_ORDERCHECK < :2) AND SSL_STATUS <> 4 AND "
            "SSL_PRODUCTID=SPR_ID AND SPR_ACCOUNTID=SA_ID AND SA_PROVIDERID=SP_ID AND (SP_MODULE='ssl-letsencrypt' OR "
            "SP_MODULE='vevi') ORDER BY SSL_ID");
        s->bindDateTime(now);
        s->bindDateTime(orderCheck);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const uint64_t id = row->uint64("SSL_ID");
            const std::string name = row->isNull("SSL_NAME") ? "" : row->string("SSL_NAME");
            if (!row->isNull("CUST_LOCKED") && row->uint32("CUST_LOCKED") == 2) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "VEVI2: not renewing '%s': customer locked", name.c_str());
                continue;
            }
            if (!row->isNull("HC_LOCKED_V3") &&
                ContractStatus(row->uint64("HC_LOCKED_V3")).suspended(ContractStatus::Service::Webspace)) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "VEVI2: not renewing '%s': webspace subscription disabled",
                          name.c_str());
                continue;
            }
            if (!row->isNull("TJ_ID")) {
                Log::logf(Log::DEBUG, 0, nullptr, 0,
                          "VEVI2: tlsjob for certificate '%s' (%lu) already exists -> not starting new one!",
                          name.c_str(), id);
                continue;
            }
            // One row per subdomain: a second job would be refused and end
            // the pass for every certificate after it.
            if (std::any_of(due.begin(), due.end(), [id](const Due& d) { return d.id == id; }))
                continue;
            Log::logf(Log::INFO, 0, nullptr, 0, "VEVI2: starting order/renewal for SSL certificate '%s'", name.c_str());
            // A new automatic certificate the pending pass has not reached
            // yet has no key and no request to order with; its key is made
            // once the caller's connection is given back.
            due.push_back({id, !row->isNull("SSL_KEY")});
        }
    }
    std::vector<uint64_t> keyless, keyed;
    for (const Due& d : due)
        (d.started ? keyed : keyless).push_back(d.id);
    // A renewal of one without a stored key gets a key of its own too.
    startOnceGivenBack(std::move(keyless), "Renewal started", false);
    if (keyed.empty())
        return;
    // Each in a transaction of its own once the caller's connection is back:
    // the caller's transaction holds no certificate's lock for the others,
    // and one that fails leaves the rest started and the caller's answer
    // whole.
    DbPool::whenGivenBack([keyed = std::move(keyed)] {
        for (uint64_t id : keyed) {
            try {
                startRenewal(id, Renewal::Due);
            } catch (const std::exception& e) {
                // No job: the next pass starts it.
                Log::logf(Log::ERR, 0, nullptr, 0, "TLS certificate %lu not renewed: %.300s",
                          static_cast<unsigned long>(id), e.what());
            }
        }
    });
}

bool TlsCert::renewalStillDue(DB::Connection& db, uint64_t id, Renewal why)
{
    // The pass's own conditions of the row, read with its lock: a renewal
    // another process finished meanwhile moved its renewal date.
    auto s = db.prepare(why == Renewal::Ari
                            ? "SELECT SSL_ID FROM SSLCERTS WHERE SSL_ID=:1 AND SSL_STATUS=2 FOR UPDATE"
                            : "SELECT SSL_ID FROM SSLCERTS WHERE SSL_ID=:1 AND SSL_KEY IS NOT NULL AND SSL_STATUS <> 4 "
                              "AND (SSL_VALIDTO IS NULL OR (SSL_RENEWALDATE < :2 AND SSL_AUTORENEW=1)) FOR UPDATE");
    const Date now;
    s->bindUInt64(&id);
    if (why == Renewal::Due)
        s->bindDateTime(now);
    s->execute();
    return s->fetchRow() != nullptr;
}

bool TlsCert::startRenewal(uint64_t id, Renewal why)
{
    return startCommitted([&](DB::Connection& db) {
        if (!renewalStillDue(db, id, why) || TlsJob::exists(db, id))
            return false;
        TlsJob job(TlsCert(db, id, "en"));
        job.setAri(why == Renewal::Ari);
        job.save(db);
        TlsCertLog::write(db, static_cast<unsigned long>(id),
                          why == Renewal::Ari ? "Renewal started (ARI)" : "Renewal started");
        return true;
    });
}

// Passes may meet (a timer job, the end of a pending-operation pass, another
// panel process): nothing here waits for another pass, since the caller
// holds a connection. Renewals are started once by the lock of their row,
// and each reminder is claimed by the update that marks it.
void TlsCert::checkExpiring(DB::Connection& db)
{
    const uint32_t ariInterval = QvDefaults::getUInt32("tls.ari.interval", "12");
    if (ariInterval != 0)
        checkAri(db, ariInterval);
    startRenewals(db);

    const Date now;
    std::vector<std::unique_ptr<TlsCert>> due;
    {
        auto s =
            db.prepare("SELECT SSLCERTS.* FROM SSLCERTS WHERE SSL_REMINDER > 0 AND ( (SSL_WARNDATE1 < :1 AND "
                       "(SSL_REMINDERSENT < SSL_WARNDATE1 OR SSL_REMINDERSENT IS NULL) ) OR (SSL_WARNDATE2 < :1 AND "
                       "(SSL_REMINDERSENT < SSL_WARNDATE2 OR SSL_REMINDERSENT IS NULL) ) )");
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
        // next pass send the others again. The mark is the claim: only the
        // pass whose update still found the reminder due sends it (an
        // update reads the row's latest version and waits for its lock).
        {
            auto s = db.prepare("UPDATE SSLCERTS SET SSL_REMINDERSENT=:1 WHERE SSL_ID=:2 AND SSL_REMINDER > 0 AND "
                                "((SSL_WARNDATE1 < :1 AND (SSL_REMINDERSENT < SSL_WARNDATE1 OR SSL_REMINDERSENT IS "
                                "NULL)) OR (SSL_WARNDATE2 < :1 AND (SSL_REMINDERSENT < SSL_WARNDATE2 OR "
                                "SSL_REMINDERSENT IS NULL)))");
            s->bindDateTime(now);
            s->bindUInt64(&cert->_id);
            s->execute();
            if (s->affectedRows() == 0)
                continue;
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
                auto s = db.prepare("SELECT U_ID, U_LANGUAGE, CON_EMAIL FROM USERS, CONTACTS WHERE U_CUSTOMERID=:1 AND "
                                    "U_DELETED=0 AND U_CONTACTID=CON_ID AND CON_EMAIL IS NOT NULL AND CON_EMAIL <> ''");
                s->bindUInt64(&cert->_ownerId);
                s->execute();
                while (DB::Row* row = s->fetchRow()) {
                    const std::string lang = row->isNull("U_LANGUAGE") ? "" : row->string("U_LANGUAGE");
                    users.push_back({row->uint64("U_ID"), lang.empty() ? "de" : lang, row->string("CON_EMAIL")});
                }
            }
            for (const Recipient& r : users) {
                if (r.address.empty() ||
                    !Permissions::hasUserPermission(db, cert->_ownerId, r.userId, Rights::PANEL_TLS_EXPIRY))
                    continue;
                if (sendReminder(db, static_cast<unsigned long>(cert->_ownerId), r.language, r.address,
                                 static_cast<int>(days), *cert, now))
                    logSent(r.address);
            }
        }
        if (!cert->_reminderEmail.empty()) {
            if (sendReminder(db, static_cast<unsigned long>(cert->_ownerId), "de", cert->_reminderEmail,
                             static_cast<int>(days), *cert, now))
                logSent(cert->_reminderEmail);
        }
    }
}

} // namespace Objects
