// The driver of the certificate jobs: one pass removes finished and expired
// jobs and gives the first due job its next step. Steps that need the
// certificate module only start its run; the answer moves the job on later
// on the loop thread and wakes the driver again.

#include "server/Objects/Tls/TlsJob.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Dns/DnsLookup.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDns.h"
#include "server/Objects/Tls/TlsDv.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Core/HostNames.h"

#include "libtessel/Util/StringUtil.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Log.h"

#include <cctype>
#include <optional>
#include <set>

namespace Objects {

namespace {

// The names a reachability check is about: those validated by a file on a
// web server (a DNS-validated name need not point at one).
std::vector<std::string> fileValidatedNames(const std::vector<std::string>& names)
{
    const std::set<std::string> dns = TlsDns::dnsNames(names);
    std::vector<std::string> out;
    for (const auto& n : names) {
        const std::string id = n.rfind("*.", 0) == 0 ? n.substr(2) : n;
        std::string low = id;
        StringUtil::toLower(low);
        if (!dns.count(low))
            out.push_back(n);
    }
    return out;
}

// Why the order waits for a web server, when one is still to report the
// configuration of a contract that serves one of the names: until it has,
// a new host is not served there (its name falls to another site) and the
// authority's fetch of the challenge would fail; the agent's report wakes
// the driver. The agent's refusal of that configuration, when it gave one,
// is part of the reason: an order that waits on a refused configuration
// would otherwise wait without a word.
std::optional<std::string> webConfigOutstanding(DB::Connection& conn, const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        uint64_t host = 0;
        try {
            host = HostNames::getIdsByName(conn, 0, name, "en", true, 0).second;
        } catch (const basic_Object::NotFoundException&) {
            continue; // no host of ours has the name: nothing to wait for
        }
        auto st = conn.prepare("SELECT HC_NAME, HC_STATUSMSG FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE SD_ID=:1 "
                               "AND SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID AND HC_UPDATESTATUS > 0");
        st->bindUInt64(&host);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            const std::string contract = row->isNull("HC_NAME") ? "" : row->string("HC_NAME");
            std::string why = "Waiting for the web server to take the configuration of contract '" + contract + "'";
            if (!row->isNull("HC_STATUSMSG") && *row->string("HC_STATUSMSG"))
                why += ", which it refused: " + std::string(row->string("HC_STATUSMSG")).substr(0, 500);
            return why;
        }
    }
    return std::nullopt;
}

} // namespace

void TlsJob::wakeDriver()
{
    msgBus.send(MessageBusTypes::TlsJobsPending, UUID(), nullptr);
}

void TlsJob::checkPendingOperations(DB::Connection& conn)
{
    const Date now;
    // An expired order leaves no challenge record in a zone; the rows go
    // first, so that these orders do not count as still needing them.
    std::vector<uint64_t> expiredCerts;
    {
        auto st = conn.prepare("SELECT TJ_SSLID FROM TLSJOBS WHERE TJ_EXPIRE < :1");
        st->bindDateTime(now);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            expiredCerts.push_back(row->uint64("TJ_SSLID"));
    }
    {
        auto st = conn.prepare("DELETE FROM TLSJOBS WHERE TJ_EXPIRE < :1");
        st->bindDateTime(now);
        st->execute();
    }
    for (uint64_t id : expiredCerts) {
        try {
            TlsDns::removeRecords(conn, TlsCert(conn, id, "en"));
        } catch (const basic_Object::NotFoundException&) {
            // The certificate is gone, and with it the names to clean.
        }
    }
    conn.exec("DELETE FROM TLSJOBS WHERE TJ_STATUS=5");

    // Jobs passed over in this pass (no product, a run under way, a step
    // that failed): the selection would yield them again.
    std::set<uint64_t> skipped;
    for (;;) {
        Date stale;
        stale.subtractHMS(1, 0, 0);
        std::string sql = "SELECT * FROM TLSJOBS WHERE TJ_STATUS >= 0 AND TJ_STATUS < 5 AND (TJ_RETRY IS NULL OR "
                          "TJ_RETRY <= :1) AND (TJ_PROCESSING IS NULL OR TJ_PROCESSING < :2)";
        std::vector<uint64_t> ids(skipped.begin(), skipped.end());
        for (size_t i = 0; i < ids.size(); ++i)
            sql += " AND TJ_ID <> :" + std::to_string(i + 3);
        sql += " ORDER BY TJ_RETRY, TJ_REQUESTED LIMIT 0,1";
        std::shared_ptr<TlsJob> job;
        {
            auto st = conn.prepare(sql.c_str());
            st->bindDateTime(now);
            st->bindDateTime(stale);
            for (const auto& id : ids)
                st->bindUInt64(&id);
            st->execute();
            DB::Row* row = st->fetchRow();
            if (!row)
                return;
            const uint64_t id = row->uint64("TJ_ID");
            try {
                job = std::make_shared<TlsJob>(row);
            } catch (const nlohmann::json::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "TLS job %lu has unreadable order data: %s",
                          static_cast<unsigned long>(id), e.what());
                skipped.insert(id);
                continue;
            }
        }
        bool taken = false;
        try {
            taken = job->process(conn);
        } catch (const DB::DBException&) {
            throw;
        } catch (const std::exception& e) {
            // A certificate, product or provider gone, a module that cannot
            // be started: the job stays as it is for a later pass, and the
            // jobs behind it still get their turn.
            Log::logf(Log::ERR, 0, nullptr, 0, "TLS job %lu: %.512s", static_cast<unsigned long>(job->getId()),
                      e.what());
        }
        if (taken)
            return;
        skipped.insert(job->getId());
    }
}

bool TlsJob::process(DB::Connection& conn)
{
    // A module run for this job is still under way: its answer decides the
    // next step, and a second run would place a second order.
    if (runUnderway(_id))
        return false;
    TlsCert cert(conn, _certId, "en");
    if (cert.getProductId() == 0)
        return false;
    switch (_state) {
    case STATE_NOT_STARTED: {
        if (identicalJobRunning(conn, cert)) {
            Date later;
            later.addHMS(0, 0, 30);
            auto st = conn.prepare("UPDATE TLSJOBS SET TJ_RETRY=:1 WHERE TJ_ID=:2");
            st->bindDateTime(later);
            st->bindUInt64(&_id);
            st->execute();
            return false;
        }
        // A file cannot prove a wildcard (RFC 8555, 8.3): its TXT record
        // can only be written into a zone of the customer that this
        // panel's name servers serve; anything else would fail at the
        // authority after the order was placed.
        if (const std::string refused = TlsDns::refusal(conn, cert); !refused.empty()) {
            setError(true, refused);
            save(conn);
            return false;
        }
        const std::vector<std::string> byFile = fileValidatedNames(cert.getNames());
        // Not even the order is placed before the web server serves the
        // names: an order's authorizations run out, and some authorities
        // fetch the challenge at once.
        if (const auto waiting = webConfigOutstanding(conn, byFile)) {
            // Said on the job, so that the certificate's page tells why it
            // waits; the job's next state clears it.
            if (*waiting != _message) {
                setError(false, *waiting);
                save(conn);
            }
            return false;
        }
        std::string error;
        if (!cert.skipDnsCheck() && !DnsCheck::checkDomains(conn, byFile, error)) {
            setError(false, error);
            Date later;
            later.addHMS(0, 5, 0);
            setRetry(later);
            save(conn);
            return false;
        }
        {
            const Date now;
            auto st = conn.prepare("UPDATE TLSJOBS SET TJ_PROCESSING=:1 WHERE TJ_ID=:2");
            st->bindDateTime(now);
            st->bindUInt64(&_id);
            st->execute();
        }
        {
            const uint64_t certId = cert.getId();
            auto st = conn.prepare("UPDATE SSLCERTS SET SSL_ORDERSTATUS=0, SSL_ORDERMSG=NULL WHERE SSL_ID=:1");
            st->bindUInt64(&certId);
            st->execute();
        }
        TlsProduct product(conn, cert.getProductId(), "en");
        product.order(conn, cert, shared_from_this());
        return true;
    }
    case STATE_PREPARE_VALIDATION:
        if (!TlsDv::writeAuthz(conn, _certId) && !checkAuthz(conn))
            TlsDns::push(conn, cert);
        if (_state != STATE_WAIT_VALIDATION)
            return true;
        [[fallthrough]];
    case STATE_WAIT_VALIDATION: {
        TlsProduct product(conn, cert.getProductId(), "en");
        product.validate(conn, cert, shared_from_this());
        return true;
    }
    case STATE_WAIT_ISSUANCE: {
        TlsProduct product(conn, cert.getProductId(), "en");
        product.fetch(conn, cert, shared_from_this());
        return true;
    }
    default:
        return true;
    }
}

bool TlsJob::checkAuthz(DB::Connection& conn)
{
    if (_state != STATE_PREPARE_VALIDATION || _certId == 0)
        return false;
    uint64_t open = 1;
    {
        auto st = conn.prepare("SELECT COUNT(*) AS OPEN_COUNT FROM SSLFILEAUTH WHERE SFA_SSLID=:1 AND SFA_DELETE=0 AND "
                               "SFA_CONFIRMED IS NULL");
        st->bindUInt64(&_certId);
        st->execute();
        if (DB::Row* row = st->fetchRow())
            open = row->uint64("OPEN_COUNT");
    }
    if (open != 0)
        return false;
    // The authority asks the name servers; it must not do so before they
    // serve the challenge records.
    if (TlsDns::pending(conn, TlsCert(conn, _certId, "en")))
        return false;
    _state = STATE_WAIT_VALIDATION;
    setModified("state");
    save(conn);
    return true;
}

void TlsJob::updateCache(DB::Connection& conn, const nlohmann::json& cache)
{
    if (!cache.is_object())
        return;
    auto ts = cache.find("tsExpire");
    if (ts == cache.end() || !ts->is_number())
        return;
    uint64_t provider = 0;
    {
        auto st = conn.prepare("SELECT SP_ID FROM TLSJOBS, SSLCERTS, SSLPRODUCTS, SSLACCOUNTS, SSLPROVIDERS WHERE "
                               "TJ_ID=:1 AND TJ_SSLID=SSL_ID AND SSL_PRODUCTID=SPR_ID AND SPR_ACCOUNTID=SA_ID AND "
                               "SA_PROVIDERID=SP_ID");
        st->bindUInt64(&_id);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            return;
        provider = row->uint64("SP_ID");
    }
    const std::string text = cache.dump();
    auto st = conn.prepare("UPDATE SSLPROVIDERS SET SP_CACHE=:1 WHERE SP_ID=:2");
    st->bindString(text.c_str());
    st->bindUInt64(&provider);
    st->execute();
}

} // namespace Objects
