// What happens to a stored certificate: its roll-out (through the hook of
// Objects/Changes/CertificateChange.h, since it tells other services), its
// removal (subdomains back to plain HTTP, then
// the agents delete its files before the row goes), the agents' answers,
// and the pending work that sends the deletions again.

#include "server/Objects/Tls/TlsCert.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Tls/CertificateHooks.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsLog.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsKey.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace Objects {

namespace {

// Runs sql with id as its one bound value, :1, and collects the named column of every row in query
// order. Rows where the column is NULL are left out, so a caller never sees a 0 that merely stands
// for a missing value; an empty vector means that nothing matched.
std::vector<uint64_t> idsOf(DB::Connection& db, const char* sql, uint64_t id, const char* column)
{
    std::vector<uint64_t> out;
    auto s = db.prepare(sql);
    s->bindUInt64(&id);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        if (!row->isNull(column))
            out.push_back(row->uint64(column));
    return out;
}

// For statements whose result nobody reads: one that matches no row passes silently. A caller that
// must know whether a row was there has to query first, as handleDeleteStatus does.
void runWithId(DB::Connection& db, const char* sql, uint64_t id)
{
    auto s = db.prepare(sql);
    s->bindUInt64(&id);
    s->execute();
}

// Contracts that serve HTTPS with this certificate now: the subdomain has an HTTPS configuration,
// its domain is enabled and the contract is not deleted. The result depends on SD_SSL_WEBCONFIG,
// so it has to be read before remove sets that column to NULL.
const char* const kHttpsContracts =
    "SELECT DISTINCT HC_ID FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE SD_SSL_CERTID=:1 AND SD_SSL_WEBCONFIG IS "
    "NOT NULL AND SD_DOMAINID=D_ID AND D_ENABLED=1 AND D_CONTRACTID=HC_ID AND HC_DELETED=0";

} // namespace

// Takes one of two paths. With no contract serving HTTPS through the certificate, the row is
// deleted at once and the result is empty. Otherwise the row is only marked deleted, the
// subdomains fall back to their HTTPS settings as plain ones, and the row goes later, when
// handleDeleteStatus gets a successful answer from an agent.
std::vector<uint64_t> TlsCert::remove(DB::Connection& db, const UserInfo& user)
{
    uint64_t id = _id;
    {
        // FTP, POP3/IMAP and mail servers are counted together, and one hit is enough to refuse.
        // This runs before the first write, so a refused removal has changed nothing. UNION merges
        // equal id and name pairs from different tables, which can lower the count but never bring
        // it from some to none.
        auto s =
            db.prepare("SELECT COUNT(ID) AS SERVICECOUNT FROM (SELECT FTP_ID AS ID, FTP_NAME AS NAME FROM FTPSERVERS "
                       "WHERE FTP_FOUND=1 AND FTP_SSLCERT=:1 UNION SELECT PI_ID AS ID, PI_NAME AS NAME FROM "
                       "POP3IMAPSERVERS WHERE PI_FOUND=1 AND PI_SSLCERT=:1 UNION SELECT MS_ID AS ID, MS_NAME AS NAME "
                       "FROM MAILSERVERS WHERE MS_FOUND=1 AND MS_SSLCERT=:1 ) A1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && row->uint64("SERVICECOUNT") != 0)
            throw InputException(tr("Certificate is used by at least one service and can't be deleted!"));
    }
    // Only entries with SFA_CONFIRMED set are flagged for deletion. This happens on both paths
    // below, while the certificate row still exists.
    runWithId(db, "UPDATE SSLFILEAUTH SET SFA_DELETE=1 WHERE SFA_SSLID=:1 AND SFA_CONFIRMED IS NOT NULL", id);
    // Read ahead of the updates below, because they clear the column this selection filters on;
    // read afterwards, the list would be empty and the caller would have no contract to send.
    const std::vector<uint64_t> contracts = idsOf(db, kHttpsContracts, id, "HC_ID");
    if (contracts.empty()) {
        runWithId(db, "DELETE FROM SSLCERTS WHERE SSL_ID=:1", id);
    } else {
        runWithId(db, "UPDATE SSLCERTS SET SSL_STATUS=4 WHERE SSL_ID=:1", id);
        // Keeps the object in step with the row just written, for a caller that goes on using it.
        _status = STATUS_DELETED;
        // The names are collected first, so the query is finished before DbLog uses the same
        // connection, and while SD_SSL_WEBCONFIG still tells which hosts had HTTPS.
        std::vector<std::string> hosts;
        {
            auto s =
                db.prepare("SELECT SD_HOST, D_NAME FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE "
                           "SD_SSL_WEBCONFIG IS NOT NULL AND SD_SSL_CERTID=:1 AND SD_DOMAINID=D_ID AND D_ENABLED=1 "
                           "AND D_CONTRACTID=HC_ID AND HC_DELETED=0");
            s->bindUInt64(&id);
            s->execute();
            while (DB::Row* row = s->fetchRow()) {
                const std::string host = row->isNull("SD_HOST") ? "" : row->string("SD_HOST");
                const std::string domain = row->string("D_NAME");
                hosts.push_back(host.empty() ? domain : host + "." + domain);
            }
        }
        for (const std::string& host : hosts) {
            Log::logf(Log::INFO, 0, nullptr, 0, "Disabling HTTPS on domain %s (TLS certificate deleted)", host.c_str());
            DbLog::log(db, user, LogEvents::SUBDOMAIN_EDITED, DbLog::LEVEL_INFO, "HTTPS disabled (certificate deleted)",
                       host);
        }
        // Counts up instead of setting a flag: NULL becomes 1 and 3 becomes 4. It has to run
        // before the subdomain update below, since its inner selection also needs SD_SSL_WEBCONFIG
        // to be set.
        runWithId(db,
                  "UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_DELETED=0 AND "
                  "HC_ID IN (SELECT DISTINCT D_CONTRACTID FROM SUBDOMAINS, DOMAINS WHERE SD_SSL_WEBCONFIG IS NOT NULL "
                  "AND SD_SSL_CERTID=:1 AND SD_DOMAINID=D_ID AND D_ENABLED=1)",
                  id);
        // SD_SSL_CERTID stays: the pending pass finds the servers holding the
        // certificate's files through it.
        runWithId(db,
                  "UPDATE SUBDOMAINS SET SD_WEBCONFIG=SD_SSL_WEBCONFIG, SD_WEBDESTINATION=SD_SSL_WEBDESTINATION, "
                  "SD_WEBAPPID=SD_SSL_WEBAPPID, SD_SSL_WEBCONFIG=NULL WHERE SD_SSL_WEBCONFIG IS NOT NULL AND "
                  "SD_SSL_CERTID=:1",
                  id);
    }
    DB::logfCommitted(db, Log::INFO, "TLS certificate '%s' (ID %lu) successfully removed.", _name.c_str(), _id);
    DbLog::log(db, user, LogEvents::TLS_CERT_DELETED, DbLog::LEVEL_INFO, "TLS certificate deleted", _name);
    return contracts;
}

// An agent's answer to QV.web.deleteTls. It passes three gates in turn: the answer names an id,
// the answering server has a contract using that certificate, and the status is true. Only then
// does the row go and each affected contract get announced on the bus.
void TlsCert::handleDeleteStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("id"))
        return;
    // Type errors of a malformed answer leave before anything is read.
    uint64_t id = data["id"].get<uint64_t>();
    // A missing status counts as a failure, so an incomplete answer never deletes the row.
    const bool done = data.contains("status") && data["status"].get<bool>();
    // The server is taken from the request's own session object, not from the answer's data, so an
    // agent cannot name another server here.
    const uint64_t serverId = Server::get(request)->getId();

    DB::Connection db = DbPool::getConnection();
    // An answer settles only a certificate whose files the answering server
    // holds: one whose subdomains live in a contract of that server.
    {
        auto s = db.prepare("SELECT DISTINCT HC_SERVERID FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE "
                            "SD_SSL_CERTID=:1 AND SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID AND HC_SERVERID=:2");
        uint64_t server = serverId;
        s->bindUInt64(&id);
        s->bindUInt64(&server);
        s->execute();
        if (!s->fetchRow()) {
            Log::logf(Log::WARNING, 0, nullptr, 0,
                      "Ignoring TLS deletion answer of server %lu for certificate %lu it does not hold", serverId, id);
            return;
        }
    }
    // The contracts of the answering server only; the same certificate may be used by contracts
    // elsewhere, and those are not announced by this answer.
    std::vector<uint64_t> contracts;
    {
        auto s =
            db.prepare("SELECT DISTINCT HC_ID FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE SD_SSL_CERTID=:1 AND "
                       "SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID AND HC_SERVERID=:2");
        uint64_t server = serverId;
        s->bindUInt64(&id);
        s->bindUInt64(&server);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            contracts.push_back(row->uint64("HC_ID"));
    }
    // After a failure the row keeps status 4 and its file name, which is what
    // checkPendingOperations looks for, so a later pass sends the deletion again.
    if (!done) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to delete TlsCert %lu", id);
        return;
    }
    // The status condition protects a certificate that was never marked for deletion: a stray or
    // late answer for an issued one (status 2) removes no row.
    runWithId(db, "DELETE FROM SSLCERTS WHERE SSL_ID=:1 AND SSL_STATUS=4", id);
    for (uint64_t contract : contracts)
        if (contract != 0)
            msgBus.send(MessageBusTypes::TlsCertDeleted, UUID(), nlohmann::json{{"account", contract}});
}

// Marks the contract's certificates as deleted and asks the given server to remove their files,
// leaving out those that other domains use. True means that this call marked none; certificates
// kept for other domains do not make it false. Status is not filtered, so calling again while a
// marked row still exists sends the request again and returns false again.
bool TlsCert::deleteByAccount(Server& server, DB::Connection& db, uint64_t contractId)
{
    struct Row {
        uint64_t id;
        std::string fileName;
        std::string account;
        uint64_t otherDomains;
        // Keeps a NULL file name apart from an empty one, since fileName is "" for both.
        bool hasFile;
    };
    // All rows are read before the loop, so the select is finished when the updates run on the
    // same connection.
    std::vector<Row> rows;
    {
        auto s =
            db.prepare("SELECT DISTINCT SSL_ID, SSL_FILENAME, HC_NAME, (SELECT COUNT(DISTINCT SD2.SD_DOMAINID) FROM "
                       "SUBDOMAINS SD2 WHERE SD1.SD_SSL_CERTID=SD2.SD_SSL_CERTID AND SD1.SD_DOMAINID <> "
                       "SD2.SD_DOMAINID) AS OTHERDOMAINS FROM HOSTINGCONTRACTS, DOMAINS, SUBDOMAINS SD1, SSLCERTS "
                       "WHERE HC_ID=:1 AND HC_ID=D_CONTRACTID AND D_ID=SD_DOMAINID AND SD_SSL_CERTID=SSL_ID");
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* r = s->fetchRow())
            rows.push_back({r->uint64("SSL_ID"), r->isNull("SSL_FILENAME") ? "" : r->string("SSL_FILENAME"),
                            r->isNull("HC_NAME") ? "" : r->string("HC_NAME"),
                            r->isNull("OTHERDOMAINS") ? 0 : r->uint64("OTHERDOMAINS"), !r->isNull("SSL_FILENAME")});
    }
    bool nothingLeft = true;
    for (const Row& r : rows) {
        if (r.otherDomains != 0) {
            Log::logf(Log::INFO, 0, nullptr, 0, "not deleting SSL certificate %lu (in use with %i other domains)", r.id,
                      static_cast<int>(r.otherDomains));
            continue;
        }
        runWithId(db, "UPDATE SSLCERTS SET SSL_STATUS=4 WHERE SSL_ID=:1", r.id);
        nothingLeft = false;
        if (r.hasFile)
            AgentOutbox::send(server, QvcpPacket("QV.web.deleteTls",
                                   nlohmann::json{{"filename", r.fileName}, {"id", r.id}, {"account", r.account}}, 1));
    }
    return nothingLeft;
}

// Counts certificates, not uses: one certificate on three subdomains of the contract counts once.
// Status is not filtered, so one marked deleted still counts until its row is gone.
uint64_t TlsCert::countByAccount(DB::Connection& db, uint64_t contractId)
{
    auto s = db.prepare("SELECT COUNT(DISTINCT SSL_ID) AS SSLCOUNT FROM SSLCERTS, SUBDOMAINS, DOMAINS WHERE "
                        "SSL_ID=SUBDOMAINS.SD_SSL_CERTID AND SD_DOMAINID=DOMAINS.D_ID AND D_CONTRACTID=:1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    // COUNT gives one row even when nothing matches, so a missing row or NULL means the query
    // itself went wrong and is not reported as 0.
    if (!row || row->isNull("SSLCOUNT"))
        throw std::runtime_error("No count result for SSLCERTS");
    return row->uint64("SSLCOUNT");
}

void TlsCert::deploy(DB::Connection& db)
{
    CertificateHooks::get().deploy(db, *this);
}

void TlsCert::announceChange(uint64_t certId)
{
    msgBus.send(MessageBusTypes::TlsCertChanged, UUID(), nlohmann::json{{"certificate", certId}});
}

// Issued certificates with a stored text that belong to the user's customer, as customer or owner,
// and carry at least one of the wanted names. It is one match that counts, not full coverage: with
// withWww, a certificate for only the www name is returned too.
std::vector<std::unique_ptr<TlsCert>> TlsCert::getMatching(DB::Connection& db, const UserInfo& user,
                                                           const std::string& host, bool withWww)
{
    std::vector<std::string> names = {host};
    const size_t dot = host.find('.');
    if (dot != std::string::npos)
        names.push_back("*." + host.substr(dot + 1));
    if (withWww) {
        names.push_back("www." + host);
        names.push_back("*." + host);
    }
    std::string sql = "SELECT DISTINCT SSLCERTS.*  FROM SSLCERTS, SSLCERTDOMAINS WHERE SCD_SSLID=SSL_ID AND SSL_CRT IS "
                      "NOT NULL AND SSL_STATUS=2 AND (SSL_CUSTOMERID=:1 OR SSL_OWNERID=:1) AND (SCD_NAME=:2";
    // Placeholder :1 is the customer and :2 the host, so names[i] is :i+2: four names use :2 to
    // :5. The binds below must keep this order, customer first and then the names as listed.
    for (size_t i = 1; i < names.size(); ++i)
        sql += " OR SCD_NAME=:" + std::to_string(i + 2);
    sql += ")";
    auto s = db.prepare(sql.c_str());
    const uint64_t customer = user.getCustomerId();
    s->bindUInt64(&customer);
    for (const std::string& n : names)
        s->bindString(n.c_str());
    s->execute();
    std::vector<std::unique_ptr<TlsCert>> out;
    while (DB::Row* row = s->fetchRow())
        out.push_back(std::make_unique<TlsCert>(db, row, "en"));
    return out;
}

namespace {

// The key algorithm of an automatic certificate's product.
std::string automaticKeyAlgorithm(const TlsProduct& product)
{
    // The product's explicit default wins; preferEc only decides between the two fallbacks when
    // that default is empty.
    return !product.keyDefault_.empty() ? product.keyDefault_ : (product.preferEc ? "ec-secp384r1" : "rsa-4096");
}

} // namespace

void TlsCert::startOrdered(uint64_t id)
{
    startWithKeyMade(id, nullptr, true);
}

// Only queues the work. The lambda keeps logLine as a bare pointer, so the text must still exist
// when it runs later, as a string literal does; nullptr writes no log line.
void TlsCert::startOnceGivenBack(std::vector<uint64_t> ids, const char* logLine, bool onlyNew)
{
    if (ids.empty())
        return;
    // A pass finds them while its caller holds a connection, which on
    // SQLite is every other request's one writer: the keys (an RSA key
    // takes up to seconds) wait until the thread holds none.
    DbPool::whenGivenBack([ids = std::move(ids), logLine, onlyNew] {
        for (uint64_t id : ids) {
            // Caught for each certificate, so one failure does not keep the rest of the list from
            // starting.
            try {
                startWithKeyMade(id, logLine, onlyNew);
            } catch (const std::exception& e) {
                // Still without a key: the next pass starts it.
                Log::logf(Log::ERR, 0, nullptr, 0, "TLS certificate %lu not started: %.300s",
                          static_cast<unsigned long>(id), e.what());
            }
        }
    });
}

// Works in three steps: a cheap check on a read connection, the slow key generation with no
// connection, then a short write transaction. The check only saves making a needless key; the
// binding decision is the locked read in startAutomatic, as the row may change while the key is
// made.
bool TlsCert::startWithKeyMade(uint64_t id, const char* logLine, bool onlyNew)
{
    std::string algorithm;
    {
        // The inner block matters: it ends the use of this connection before the key is generated.
        DB::Connection db = DbPool::getReadConnection();
        const TlsCert cert(db, id, "en");
        if (cert._productId == 0 || cert._keyObj || (onlyNew && cert._status != STATUS_NEW))
            return false;
        algorithm = automaticKeyAlgorithm(TlsProduct(db, static_cast<unsigned long>(cert._productId), "en"));
    }
    // No connection held yet: made on a hash thread (see HashedAhead).
    std::unique_ptr<TlsKey> key = HashedAhead::onHashThread([&] { return TlsKey::generate(algorithm); });
    // A transaction of its own, so that the locking read below holds the
    // row until the key and the job are committed: a start in another
    // process waits for that commit and then sees the key. A conflict runs
    // it again with the same key.
    return startCommitted([&](DB::Connection& db) {
        const bool started = startAutomatic(db, id, *key, onlyNew);
        if (started && logLine)
            TlsCertLog::write(db, static_cast<unsigned long>(id), logLine);
        return started;
    });
}

// start may run several times, so everything it does must be undone by a rollback or be harmless
// when repeated. A false result still commits, which ends the transaction and releases the row
// lock.
bool TlsCert::startCommitted(const std::function<bool(DB::Connection&)>& start)
{
    bool started = false;
    DB::runAgainOnConflict("start of a certificate", [&] {
        DB::Connection db = DbPool::getConnection();
        DB::Transaction tx(db);
        // Assigned anew on each run, so the result is that of the run that committed and not of
        // one rolled back by a conflict.
        started = start(db);
        tx.commit();
    });
    // After the commit: a driver woken before it found no job yet.
    if (started)
        TlsJob::wakeDriver();
    return started;
}

// Must run inside a transaction, or the row lock would not last until the key, the request and the
// job are stored together. A missing row, a key already stored or, with onlyNew, a status other
// than new returns false before anything is written.
bool TlsCert::startAutomatic(DB::Connection& db, uint64_t id, const TlsKey& made, bool onlyNew)
{
    // Every caller starts a certificate it found without a key: one with a
    // key now was started meanwhile. Read with the row's lock, which waits
    // for a start in another transaction to commit and then sees its key,
    // where a snapshot read would not (SQLite's write transaction holds the
    // whole file from its BEGIN).
    {
        auto s = db.prepare("SELECT SSL_KEY, SSL_STATUS FROM SSLCERTS WHERE SSL_ID=:1 FOR UPDATE");
        uint64_t wanted = id;
        s->bindUInt64(&wanted);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || !row->isNull("SSL_KEY") || (onlyNew && row->uint32("SSL_STATUS") != STATUS_NEW))
            return false;
    }
    // Loaded only after the lock is held, so names and certificate are those the request is built
    // from and cannot be changed by another start.
    TlsCert cert(db, id, "en");
    ExtraValues columns;
    const std::string pem = made.pem();
    cert.key(pem);
    columns["SSL_KEY"] = Crypt::encrypt(pem);
    // A request is needed only while no certificate is stored; one that has a certificate gets
    // just its key here.
    if (!cert._certObj && cert._keyObj) {
        TlsCertReq request(*cert._keyObj, "");
        // The stored name is preferred, then the first host name. With an empty name and the names
        // "a.example" and "b.example", the common name is "a.example" and the loop adds only
        // "b.example".
        const std::string commonName =
            !cert._name.empty() || cert._sanNames.empty() ? cert._name : cert._sanNames.front();
        // The common name is a subject alternative name already.
        request.setCommonName(commonName);
        for (const std::string& n : cert._sanNames)
            if (n != commonName)
                request.addSAN(n);
        const std::string csr = request.pem();
        cert.csr(csr);
        columns["SSL_CSR"] = csr;
    }
    // Key and request are written before the job is saved, in the same transaction, so no other
    // connection can see a job whose certificate has no key yet.
    cert.updateRecord(db, "SSLCERTS", "SSL_ID", id, columns, false);
    TlsJob job(cert);
    job.save(db);
    return true;
}

// One pass with two kinds of work: new product certificates without a key are started, and deleted
// ones are announced again to the servers that hold them. serverId narrows only the deletions; the
// starts and the closing expiry pass ignore it.
void TlsCert::checkPendingOperations(DB::Connection& db, uint64_t serverId, uint64_t certId)
{
    struct Pending {
        uint64_t id;
        std::string fileName;
    };
    // Both lists are filled before anything acts on them, so the select is finished when later
    // statements use the same connection.
    std::vector<Pending> deleted;
    std::vector<uint64_t> automaticWaiting;
    {
        std::string sql = "SELECT * FROM SSLCERTS WHERE SSL_STATUS <> 2";
        if (certId != 0)
            sql += " AND SSL_ID=:1";
        auto s = db.prepare(sql.c_str());
        if (certId != 0)
            s->bindUInt64(&certId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const uint32_t status = row->uint32("SSL_STATUS");
            // Status 0 with product 7 and no key is put on the start list; with product 0 it is
            // left alone.
            if (status == STATUS_NEW && !row->isNull("SSL_PRODUCTID") && row->uint64("SSL_PRODUCTID") != 0 &&
                row->isNull("SSL_KEY"))
                automaticWaiting.push_back(row->uint64("SSL_ID"));
            else if (status == STATUS_DELETED && !row->isNull("SSL_FILENAME"))
                deleted.push_back({row->uint64("SSL_ID"), row->string("SSL_FILENAME")});
        }
    }
    // Once the key is stored the row no longer qualifies, so a certificate
    // is started once even when passes follow each other before its job ran.
    startOnceGivenBack(std::move(automaticWaiting), nullptr, true);

    for (const Pending& p : deleted) {
        // The servers are found through SD_SSL_CERTID, which remove leaves in place. DISTINCT
        // gives one message per server, however many subdomains there use the certificate.
        std::string sql = "SELECT DISTINCT HC_SERVERID FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE SD_SSL_CERTID=:1 "
                          "AND SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID";
        if (serverId != 0)
            sql += " AND HC_SERVERID=:2";
        std::vector<uint64_t> servers;
        {
            auto s = db.prepare(sql.c_str());
            uint64_t id = p.id, server = serverId;
            // Binding follows the SQL built above: :2 exists only when a server was given, so it
            // is bound under the same condition.
            s->bindUInt64(&id);
            if (serverId != 0)
                s->bindUInt64(&server);
            s->execute();
            while (DB::Row* row = s->fetchRow())
                if (!row->isNull("HC_SERVERID"))
                    servers.push_back(row->uint64("HC_SERVERID"));
        }
        for (uint64_t server : servers) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Deleting TLS certificate '%s' (server %lu)", p.fileName.c_str(),
                      server);
            AgentOutbox::send(*Server::get(db, static_cast<unsigned long>(server), "en"),
                QvcpPacket("QV.web.deleteTls", nlohmann::json{{"filename", p.fileName}, {"id", p.id}}, 1));
        }
    }
    checkExpiring(db);
}

} // namespace Objects
