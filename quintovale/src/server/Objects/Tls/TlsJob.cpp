// The certificate job record: its row, its setters that record what save
// writes, and the queries other objects ask about jobs.

#include "server/Objects/Tls/TlsJob.h"

#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace Objects {

namespace {

// Guards tlsRunsUnderway, which holds the ids of jobs whose run is marked. The set lives in this
// process's memory, so it starts empty after a restart and another process does not see it.
std::mutex tlsRunMutex;
std::set<uint64_t> tlsRunsUnderway;

} // namespace

std::vector<FormRules> TlsJob::noRules;

// The lock lasts as long as the surrounding transaction; without one it would be gone as soon as
// the statement ends and would keep nobody apart.
bool TlsJob::lockCertificate(DB::Connection& conn, uint64_t certId)
{
    auto st = conn.prepare("SELECT SSL_ID FROM SSLCERTS WHERE SSL_ID=:1 FOR UPDATE");
    st->bindUInt64(&certId);
    st->execute();
    return st->fetchRow() != nullptr;
}

// The state is not looked at: a job in STATE_DONE or STATE_ERROR counts too, so a certificate gets
// a new job only after the old row is gone.
bool TlsJob::exists(DB::Connection& conn, uint64_t certId)
{
    auto st = conn.prepare("SELECT TJ_ID FROM TLSJOBS WHERE TJ_SSLID=:1 FOR UPDATE");
    st->bindUInt64(&certId);
    st->execute();
    return st->fetchRow() != nullptr;
}

// _id stays 0, which save takes as the sign to insert, so the certificate must already have its
// id.
TlsJob::TlsJob(const TlsCert& cert) : DbObject<TlsJob>(noRules, "en"), _certId(cert.getId()) {}

// Fields are set directly and not through the setters, so a freshly loaded job has nothing marked
// as modified. TJ_DATA that is not valid JSON throws from the parse.
TlsJob::TlsJob(DB::Row* row) : DbObject<TlsJob>(noRules, "en")
{
    _id = row->uint64("TJ_ID");
    if (!row->isNull("TJ_DATA"))
        _data = nlohmann::json::parse(row->string("TJ_DATA"));
    if (!row->isNull("TJ_MESSAGE"))
        _message = row->string("TJ_MESSAGE");
    _requested = Date(row->datetime("TJ_REQUESTED"));
    if (!row->isNull("TJ_RETRY"))
        _retry = Date(row->datetime("TJ_RETRY"));
    // The cast takes any number from the row; an unknown one shows up only when stateText throws
    // for it.
    _state = static_cast<JobStates>(row->int32("TJ_STATUS"));
    _certId = row->uint64("TJ_SSLID");
    _ari = row->uint32("TJ_ARI") == 1;
}

const char* TlsJob::stateText(int32_t state)
{
    switch (state) {
    case STATE_ERROR: return "error";
    case STATE_NOT_STARTED: return "not-started";
    case STATE_PREPARE_VALIDATION: return "prepare-validation";
    case STATE_WAIT_VALIDATION: return "wait-validation";
    case STATE_WAIT_EXTERNAL: return "wait-external";
    case STATE_WAIT_ISSUANCE: return "wait-issuance";
    case STATE_DONE: return "done";
    }
    throw std::out_of_range("TLS job state " + std::to_string(state));
}

// Message, request time and retry time are left out when empty, so readers must not count on those
// keys. The module data is not part of the output at all.
TlsJob::operator nlohmann::json() const
{
    nlohmann::json j = {{"certId", _certId}, {"id", _id}};
    if (!_message.empty())
        j["message"] = _message;
    if (!_requested.empty())
        j["requested"] = _requested.toIso8601();
    if (!_retry.empty())
        j["retry"] = _retry.toIso8601();
    j["status"] = stateText(_state);
    return j;
}

// Setting the state the job already has marks nothing. That matters in save, where a modified
// state also clears TJ_PROCESSING and can empty the stored message.
void TlsJob::setState(JobStates s)
{
    if (s == _state)
        return;
    _state = s;
    setModified("state");
}

void TlsJob::setRetry(Date d)
{
    if (d == _retry)
        return;
    _retry = d;
    setModified("retry");
}

void TlsJob::setExpire(const Date& d)
{
    _expire = d;
    setModified("expire");
}

// Marks the data as modified even when it equals the old value, so the next save clears
// TJ_PROCESSING as well.
void TlsJob::setData(nlohmann::json d)
{
    _data = std::move(d);
    setModified("data");
}

// A non-fatal error only stores its text and leaves the state as it is. An empty message keeps the
// earlier one.
void TlsJob::setError(bool fatal, std::string message)
{
    if (fatal) {
        _state = STATE_ERROR;
        setModified("state");
    }
    if (!message.empty()) {
        _message = std::move(message);
        setModified("message");
    }
}

void TlsJob::setAri(bool ari)
{
    _ari = ari;
    setModified("ari");
}

void TlsJob::save(DB::Connection& conn)
{
    // A new job is checked and inserted in one transaction, the caller's
    // where it runs one. The table has no unique key on the certificate, and
    // two creators (a renewal pass and an edit, or two panel processes) must
    // not both get past the check: the certificate's row is locked first,
    // which keeps them apart until the first one's commit, and the check is
    // a locking read too, which sees that commit where the transaction's
    // snapshot (taken at an earlier read of the caller) would not.
    std::optional<DB::Transaction> tx;
    if (_id == 0) {
        tx.emplace(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        lockCertificate(conn, _certId);
        if (exists(conn, _certId))
            throw ObjectExistsException("tlsjob already exists");
    } else {
        // An existing job only has to be the sole one of its certificate; its own row is excluded
        // by id.
        auto st = conn.prepare("SELECT TJ_ID FROM TLSJOBS WHERE TJ_SSLID=:1 AND TJ_ID <> :2");
        st->bindUInt64(&_certId);
        st->bindUInt64(&_id);
        st->execute();
        if (st->fetchRow())
            throw ObjectExistsException("tlsjob already exists");
    }
    {
        SqlFactory f;
        const bool isNew = _id == 0;
        // A new row needs its status written regardless: setState(STATE_NOT_STARTED) on a fresh
        // job equals the default and would not be marked.
        if (isNew || isModified("state"))
            f.add("TJ_STATUS", static_cast<int>(_state));
        // A change of state, retry time or data releases the row's processing mark. Saving only a
        // message, an expiry or the ARI flag leaves the mark in place.
        if (!isNew && (isModified("state") || isModified("retry") || isModified("data")))
            f.add("TJ_PROCESSING", static_cast<const char*>(nullptr));
        std::string dataText;
        if (isModified("data")) {
            dataText = _data.dump();
            f.add("TJ_DATA", dataText);
        }
        // Moving to a state other than STATE_ERROR empties the stored message, and this wins over
        // a message set before the same save: setError(false, "x") followed by
        // setState(STATE_WAIT_EXTERNAL) stores an empty text.
        if (isModified("state") && _state != STATE_ERROR)
            f.add("TJ_MESSAGE", std::string());
        else if (isModified("message"))
            f.add("TJ_MESSAGE", _message);
        if (isModified("retry"))
            f.add("TJ_RETRY", _retry);
        if (isModified("expire"))
            f.add("TJ_EXPIRE", _expire);
        // Written on every save, so an update with nothing modified still has a column to set.
        f.add("TJ_ARI", _ari ? 1 : 0);
        if (!isNew) {
            throwOnError();
            // The id's placeholder follows those of the columns: with three columns added it is
            // :4, so the id has to be bound last.
            auto st = f.getUpdateStmt(conn, "TLSJOBS", ("TJ_ID=:" + std::to_string(f.size() + 1)).c_str(), 0);
            st->bindUInt64(&_id);
            st->execute();
        } else {
            f.add("TJ_SSLID", static_cast<unsigned long>(_certId));
            // Only the row gets the request time; _requested in this object stays as it was until
            // the job is loaded again.
            f.add("TJ_REQUESTED", Date());
            throwOnError();
            if (f.size() == 0)
                throw InputException(I18n::gettext(language, "Trying to add empty record"));
            auto st = f.getInsertStmt(conn, "TLSJOBS");
            st->execute();
            // From here on the object stands for a stored row, and a further save updates it.
            _id = conn.lastInsertId();
        }
    }
    if (tx)
        tx->commit();
}

std::list<TlsJob> TlsJob::getList(DB::Connection& conn, UserInfo& user, const std::string& name)
{
    const uint64_t customer = user.getCustomerId();
    const Date now;
    // DISTINCT keeps a job from appearing twice when the join matches several domain rows. A job
    // without TJ_EXPIRE never drops out by age.
    auto st = conn.prepare("SELECT DISTINCT TLSJOBS.*, SSLCERTS.* FROM TLSJOBS, SSLCERTS, SSLCERTDOMAINS WHERE "
                           "SCD_NAME=:1 AND SCD_SSLID=SSL_ID AND SSL_ID=TJ_SSLID AND (SSL_CUSTOMERID=:2 OR "
                           "SSL_OWNERID=:2) AND SSL_STATUS <> 2 AND (TJ_EXPIRE IS NULL OR TJ_EXPIRE > :3) ORDER BY "
                           "TJ_REQUESTED DESC");
    st->bindString(name.c_str());
    st->bindUInt64(&customer);
    st->bindDateTime(now);
    st->execute();
    std::list<TlsJob> out;
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row);
    return out;
}

std::list<TlsJob> TlsJob::getList(DB::Connection& conn, const TlsCert& cert)
{
    const uint64_t id = cert.getId();
    auto st = conn.prepare("SELECT DISTINCT TLSJOBS.* FROM TLSJOBS WHERE TJ_SSLID=:1 ORDER BY TJ_REQUESTED DESC");
    st->bindUInt64(&id);
    st->execute();
    std::list<TlsJob> out;
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row);
    return out;
}

bool TlsJob::hasPendingJobs(DB::Connection& conn, const UserInfo& user, const TlsProduct& product,
                            const std::string& name)
{
    const uint64_t customer = user.getCustomerId();
    const uint64_t productId = product.productId;
    const Date now;
    // TJ_STATUS >= 0 excludes only STATE_ERROR (-1), so a finished job (5) still counts as pending
    // until its TJ_EXPIRE has passed.
    auto st = conn.prepare("SELECT COUNT(DISTINCT TJ_ID) AS ROWCOUNT FROM TLSJOBS, SSLCERTS, SSLCERTDOMAINS WHERE "
                           "SCD_NAME=:1 AND SCD_SSLID=SSL_ID AND SSL_ID=TJ_SSLID AND (SSL_CUSTOMERID=:2 OR "
                           "SSL_OWNERID=:2) AND SSL_PRODUCTID=:3 AND TJ_STATUS >= 0 AND (TJ_EXPIRE IS NULL OR "
                           "TJ_EXPIRE > :4) ");
    st->bindString(name.c_str());
    st->bindUInt64(&customer);
    st->bindUInt64(&productId);
    st->bindDateTime(now);
    st->execute();
    DB::Row* row = st->fetchRow();
    return row && row->uint64("ROWCOUNT") != 0;
}

// Works in two steps: the first query finds certificates that share at least one name and have a
// job in states 1 to 4, then each is compared for an equal set of names. Jobs in STATE_NOT_STARTED
// are left out, so two that are both waiting to start do not hold each other up.
bool TlsJob::identicalJobRunning(DB::Connection& conn, const TlsCert& cert)
{
    const auto& names = cert.getNames();
    // Without names the query has no condition: no job can have the same
    // (empty) set of names running.
    if (names.empty())
        return false;
    std::string sql = "SELECT DISTINCT SSL_ID FROM SSLCERTS, TLSJOBS WHERE TJ_SSLID=SSL_ID AND TJ_STATUS>=1 AND "
                      "TJ_STATUS <=4 AND SSL_ID IN (SELECT SCD_SSLID FROM SSLCERTDOMAINS WHERE SCD_SSLID<>:1 AND (";
    // Numbering starts at :2 because :1 is the certificate's own id. Two names give "SCD_NAME=:2
    // OR SCD_NAME=:3", bound below in the same order.
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            sql += " OR ";
        sql += "SCD_NAME=:" + std::to_string(i + 2);
    }
    sql += "))";
    const uint64_t self = cert.getId();
    // The ids are collected first so that this statement is closed before lacks runs its own
    // queries on the same connection.
    std::vector<uint64_t> others;
    {
        auto st = conn.prepare(sql.c_str());
        st->bindUInt64(&self);
        for (const auto& n : names)
            st->bindString(n.c_str());
        st->execute();
        while (DB::Row* row = st->fetchRow())
            others.push_back(row->uint64("SSL_ID"));
    }
    // Compares the stored SSLCERTDOMAINS rows, not the names held in the cert object, so names not
    // yet saved do not count here.
    auto lacks = [&](uint64_t a, uint64_t b) {
        // A row when certificate b has a name that a lacks.
        auto st = conn.prepare("SELECT DISTINCT S1.SCD_SSLID FROM SSLCERTDOMAINS S1 LEFT JOIN SSLCERTDOMAINS S2 ON "
                               "(S2.SCD_SSLID=:1 AND S1.SCD_NAME=S2.SCD_NAME) WHERE S1.SCD_SSLID=:2 AND S2.SCD_SSLID "
                               "IS NULL");
        st->bindUInt64(&a);
        st->bindUInt64(&b);
        st->execute();
        return st->fetchRow() != nullptr;
    };
    // Equal means that neither side lacks a name. With own names {a, b}, a certificate with {a}
    // fails the first check, {a, b, c} fails the second, and {b, a} passes both.
    for (uint64_t other : others) {
        if (lacks(other, self))
            continue;
        if (!lacks(self, other)) {
            Log::logf(Log::INFO, 0, nullptr, 0,
                      "TLS Job with identical SAN (as tls-cert id: %lu) already running (tls-cert id: %lu) -> "
                      "delaying start until previous is done",
                      static_cast<unsigned long>(self), static_cast<unsigned long>(other));
            return true;
        }
    }
    return false;
}

// Has no condition: it clears the mark of every job, whoever set it, and leaves the in-memory run
// marks alone.
void TlsJob::resetJobs(DB::Connection& conn)
{
    conn.exec("UPDATE TLSJOBS SET TJ_PROCESSING=NULL");
}

// The answer holds only for the moment of the call, as the lock is released on return.
bool TlsJob::runUnderway(uint64_t jobId)
{
    std::lock_guard<std::mutex> lk(tlsRunMutex);
    return tlsRunsUnderway.count(jobId) != 0;
}

// A set and not a counter: marking a job twice is undone by a single clearing, and clearing an
// unmarked job does nothing.
void TlsJob::markRun(uint64_t jobId, bool underway)
{
    std::lock_guard<std::mutex> lk(tlsRunMutex);
    if (underway)
        tlsRunsUnderway.insert(jobId);
    else
        tlsRunsUnderway.erase(jobId);
}

} // namespace Objects
