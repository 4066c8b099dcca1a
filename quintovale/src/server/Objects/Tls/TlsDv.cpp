/*
 * Carries an order's file validations from the certificate module to the web servers and back.
 * createDomainValidation checks the module's challenges and stores them as SSLFILEAUTH rows,
 * writeAuthz finds the server for each row and sends the file to its agent, and handleAddStatus
 * books the answer and lets the waiting jobs look again. deleteFiles marks the rows and asks for
 * removal; the row itself goes when handleDelStatus hears of success. The columns SFA_SERVERID,
 * SFA_CONFIRMED and SFA_DELETE hold the progress, from which checkPendingOperations can send
 * unanswered requests again.
 */
#include "server/Objects/Tls/TlsDv.h"

#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDns.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Core/HostNames.h"

#include "libtessel/Util/StringUtil.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// The extra characters widen the set for one caller: contents may hold the "." that joins token
// and key digest, while file names pass an empty string, so that a "." or "/" in them is refused.
bool dvTokenChars(const std::string& s, size_t maxLen, const char* extra)
{
    if (s.empty() || s.size() > maxLen)
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_' && c != '-' && !std::strchr(extra, c))
            return false;
    return true;
}

// A host name as an authority validates it: labels of letters, digits and
// "-", no wildcard (a file cannot prove one).
bool dvHostName(const std::string& s)
{
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos)
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '.')
            return false;
    return true;
}

// Used for comparing only; the rows keep the spelling the module sent.
std::string dvLower(std::string s)
{
    StringUtil::toLower(s);
    return s;
}

// Returns a reference into obj, so the JSON must outlive its use. The text in what only names the
// member in the refusal.
const std::string& dvMember(const nlohmann::json& obj, const char* key, const char* what)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        throw TlsDv::RefusedChallenge(std::string("Validation without ") + what + " from the certificate module");
    return it->get_ref<const std::string&>();
}

// A challenge that passed every check, held back until all the others have passed too. The
// module's path is already split into dir and file.
struct DvChallenge {
    std::string domain, dir, file, contents;
};

// Sends at once, whatever the state of the transaction or the connection; the overload below waits
// for the commit and tests the connection first.
void dvSendTo(Server& server, const char* command, const nlohmann::json& body)
{
    QvcpPacket packet(command, body, 1);
    AgentOutbox::send(server, packet);
}

// After the commit of the caller's transaction, where it runs one: the
// agent may act on the file before the rows land, and a booking run again
// would send it twice.
void dvSendTo(DB::Connection& conn, Server::Ptr server, const char* command, nlohmann::json body)
{
    // Server and body are moved into the callback, which may outlive the call. The command is kept
    // as a bare pointer, so it has to be a string literal or something that lives as long.
    DB::Transaction::whenCommitted(conn, [server = std::move(server), command, body = std::move(body)] {
        // Nothing is queued here for an agent that is offline. The row already names its server,
        // so checkPendingOperations finds the request again.
        if (server->isConnected())
            dvSendTo(*server, command, body);
    });
}

// Pass withContent only for a query that selects SFA_CONTENT; the query for deletions does not.
nlohmann::json dvFileOf(DB::Row* row, bool withContent)
{
    nlohmann::json j = {{"domain", row->string("SFA_NAME")},
                        {"path", row->string("SFA_PATH")},
                        {"filename", row->string("SFA_FILE")}};
    if (withContent)
        j["content"] = row->string("SFA_CONTENT");
    return j;
}

// An agent's report on one file. Domain, path and filename together with the server's id are the
// key by which the handlers find the rows.
struct DvAnswer {
    bool status;
    std::string domain, path, filename, msg;
    bool hasMsg = false;
};

// Every member is read before anything changes: a wrong type fails here.
DvAnswer dvReadAnswer(const nlohmann::json& data)
{
    DvAnswer a;
    a.status = data.at("status").get<bool>();
    a.domain = data.at("domain").get<std::string>();
    a.path = data.at("path").get<std::string>();
    a.filename = data.at("filename").get<std::string>();
    // The message is read for failures only, and hasMsg keeps an empty message apart from a
    // missing one.
    if (!a.status && data.is_object() && data.contains("msg")) {
        a.msg = data.at("msg").get<std::string>();
        a.hasMsg = true;
    }
    return a;
}

// The SQL must number its placeholders in this order: server, name, file, path. The statement is
// executed after this function returns, so serverId and the answer are references to the caller's
// variables, whose addresses are bound, and not copies that would end here.
Stmt dvByFile(DB::Connection& conn, const std::string& sql, const uint64_t& serverId, const DvAnswer& a)
{
    auto st = conn.prepare(sql.c_str());
    st->bindUInt64(&serverId);
    st->bindString(a.domain.c_str());
    st->bindString(a.filename.c_str());
    st->bindString(a.path.c_str());
    return st;
}

} // namespace

std::vector<FormRules> TlsDv::noRules;

// Path comes before file here, though save lists them the other way round; as all four are
// strings, a swap would compile without a word.
TlsDv::TlsDv(const std::string& name, const std::string& path, const std::string& file, const std::string& content)
    : DbObject<TlsDv>(noRules, "en"), _content(content), _name(name), _file(file), _path(path)
{
}

// Stores a new row that has neither a server nor a confirmation yet. A row that already exists
// ends in ObjectExistsException, which createDomainValidation takes as harmless.
void TlsDv::save(DB::Connection& conn)
{
    throwOnError();
    SqlFactory f;
    f.add("SFA_NAME", _name);
    f.add("SFA_FILE", _file);
    f.add("SFA_PATH", _path);
    f.add("SFA_CONTENT", _content);
    f.add("SFA_CREATED", Date().format(Date::FMT_SQL));
    // setTlsId has to be called before: writeAuthz and deleteFiles find rows through SFA_SSLID, so
    // a row without it would never be sent.
    if (_tlsId != 0)
        f.add("SFA_SSLID", static_cast<unsigned long>(_tlsId));
    updateEntry(f, ENTRY_ALL);
    if (f.size() == 0)
        throw InputException(I18n::gettext(language, "Trying to add empty record"));
    {
        auto st = f.getSelectStmt(conn, "SSLFILEAUTH", "SFA_NAME");
        st->execute();
        if (st->fetchRow())
            throw ObjectExistsException("Object already exists in table SSLFILEAUTH");
    }
    auto st = f.getInsertStmt(conn, "SSLFILEAUTH");
    st->execute();
}

// Places the certificate's files that are neither confirmed nor marked for deletion. True means
// that at least one was assigned to a server, not that an agent has received it, as an agent may
// be offline when the commit comes.
bool TlsDv::writeAuthz(DB::Connection& conn, unsigned long certId)
{
    const uint64_t id = certId;
    struct Row {
        std::string name, file, path, content;
    };
    // The rows are read in full first, because the loop runs further statements on the same
    // connection.
    std::vector<Row> rows;
    {
        auto st =
            conn.prepare("SELECT SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT FROM SSLFILEAUTH WHERE SFA_SSLID=:1 AND "
                         "SFA_DELETE=0 AND SFA_CONFIRMED IS NULL");
        st->bindUInt64(&id);
        st->execute();
        while (DB::Row* r = st->fetchRow())
            rows.push_back({r->string("SFA_NAME"), r->string("SFA_FILE"), r->string("SFA_PATH"),
                            r->string("SFA_CONTENT")});
    }
    bool placed = false;
    for (const auto& r : rows) {
        uint64_t subdomain = 0;
        try {
            subdomain = HostNames::getIdsByName(conn, 0, r.name, "en", true, 0).second;
        } catch (const basic_Object::NotFoundException&) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "TLS File Validation: subdomain '%.255s' not found!", r.name.c_str());
            // One name that cannot be resolved does not hold up the others; its row stays
            // unconfirmed and is tried again by the next call.
            continue;
        }
        uint64_t serverId = 0;
        {
            auto st = conn.prepare("SELECT WS_SERVERID FROM SUBDOMAINS, IPGROUPS, WEBSERVERS WHERE SD_ID=:1 AND "
                                   "SD_IPGROUPID=IG_ID AND IG_SERVICE=1 AND IG_SERVERID=WS_ID");
            st->bindUInt64(&subdomain);
            st->execute();
            DB::Row* row = st->fetchRow();
            // Covers both a host without a matching web server and a web server entry without a
            // server.
            if (!row || row->isNull("WS_SERVERID")) {
                Log::logf(Log::WARNING, 0, nullptr, 0,
                          "TLS File Validation: webspace not enabled or no IP configured for subdomain '%.255s'!",
                          r.name.c_str());
                continue;
            }
            serverId = row->uint64("WS_SERVERID");
        }
        {
            // The server is recorded before the request goes out: handleAddStatus looks for rows
            // by SFA_SERVERID, and an answer would find none without it.
            auto st = conn.prepare("UPDATE SSLFILEAUTH SET SFA_SERVERID=:1 WHERE SFA_SSLID=:2 AND SFA_NAME=:3 AND "
                                   "SFA_PATH=:4 AND SFA_FILE=:5 AND SFA_DELETE=0");
            st->bindUInt64(&serverId);
            st->bindUInt64(&id);
            st->bindString(r.name.c_str());
            st->bindString(r.path.c_str());
            st->bindString(r.file.c_str());
            st->execute();
        }
        dvSendTo(conn, Server::get(conn, serverId, "en"), "QV.web.addValidation",
                 {{"domain", r.name}, {"path", r.path}, {"filename", r.file}, {"content", r.content}});
        placed = true;
    }
    return placed;
}

// Withdraws everything an order published, files first and TXT records after. Rows are only marked
// here, so that a removal the agent has not confirmed can be asked for again.
void TlsDv::deleteFiles(DB::Connection& conn, unsigned long jobId)
{
    const uint64_t id = jobId;
    struct Row {
        std::string name, file, path;
        uint64_t server;
    };
    std::vector<Row> rows;
    {
        auto st = conn.prepare("SELECT SSLFILEAUTH.* FROM SSLFILEAUTH, SSLCERTS, TLSJOBS WHERE SFA_SSLID=SSL_ID AND "
                               "SSL_ID=TJ_SSLID AND TJ_ID=:1");
        st->bindUInt64(&id);
        st->execute();
        // A null server becomes 0, the sign for a file that was never assigned.
        while (DB::Row* r = st->fetchRow())
            rows.push_back({r->string("SFA_NAME"), r->string("SFA_FILE"), r->string("SFA_PATH"),
                            r->isNull("SFA_SERVERID") ? 0 : r->uint64("SFA_SERVERID")});
    }
    for (const auto& r : rows) {
        {
            auto st = conn.prepare("UPDATE SSLFILEAUTH SET SFA_DELETE=1 WHERE SFA_NAME=:1 AND SFA_FILE=:2 AND "
                                   "SFA_PATH=:3");
            st->bindString(r.name.c_str());
            st->bindString(r.file.c_str());
            st->bindString(r.path.c_str());
            st->execute();
        }
        // The row is marked already, but without a server there is no agent to ask.
        if (r.server == 0)
            continue;
        dvSendTo(conn, Server::get(conn, r.server, "en"), "QV.web.delValidation",
                 {{"domain", r.name}, {"path", r.path}, {"filename", r.file}});
    }
    // The order's TXT records go with its files.
    uint64_t certId = 0;
    {
        // Asked separately from the rows above, as an order proven through the DNS alone has no
        // file rows and would leave its certificate unknown.
        auto st = conn.prepare("SELECT TJ_SSLID FROM TLSJOBS WHERE TJ_ID=:1");
        st->bindUInt64(&id);
        st->execute();
        if (DB::Row* r = st->fetchRow())
            certId = r->uint64("TJ_SSLID");
    }
    // Without a job row there is no certificate to clean for.
    if (certId == 0)
        return;
    try {
        TlsDns::removeRecords(conn, TlsCert(conn, certId, "en"));
    } catch (const basic_Object::NotFoundException&) {
        // The certificate is gone, and with it the names to clean.
    }
}

// Sends again whatever a server has not answered, judged by the rows alone. It changes no row, so
// each call repeats the requests until the agent's answers are booked.
void TlsDv::checkPendingOperations(DB::Connection& conn, uint64_t serverId)
{
    Server::Ptr server = Server::get(conn, serverId, "en");
    std::vector<nlohmann::json> deletions, publications;
    {
        // Besides marked rows this takes those whose certificate has no job any more: the outer
        // join leaves TJ_ID null for them, and no order needs the file.
        auto st = conn.prepare("SELECT DISTINCT SFA_NAME, SFA_PATH, SFA_FILE FROM SSLFILEAUTH LEFT JOIN TLSJOBS ON "
                               "TJ_SSLID=SFA_SSLID WHERE SFA_SERVERID=:1 AND (SFA_DELETE=1 OR TJ_ID IS NULL)");
        st->bindUInt64(&serverId);
        st->execute();
        while (DB::Row* r = st->fetchRow())
            deletions.push_back(dvFileOf(r, false));
    }
    {
        // The join demands a job, so files without one are not published again; DISTINCT keeps a
        // certificate with several jobs from sending a file twice.
        auto st =
            conn.prepare("SELECT DISTINCT SFA_NAME, SFA_PATH, SFA_FILE, SFA_CONTENT FROM SSLFILEAUTH, TLSJOBS WHERE "
                         "TJ_SSLID=SFA_SSLID AND SFA_SERVERID=:1 AND SFA_DELETE=0 AND SFA_CONFIRMED IS NULL");
        st->bindUInt64(&serverId);
        st->execute();
        while (DB::Row* r = st->fetchRow())
            publications.push_back(dvFileOf(r, true));
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "TLS file validations for server %lu: %zu to delete, %zu to publish",
              static_cast<unsigned long>(serverId), deletions.size(), publications.size());
    // Deletions go first: should one file appear in both lists, its publication is sent last and
    // the removal does not undo it.
    for (const auto& d : deletions)
        dvSendTo(*server, "QV.web.delValidation", d);
    for (const auto& p : publications)
        dvSendTo(*server, "QV.web.addValidation", p);
}

// Books the agent's answer to an addValidation request. Success confirms the rows and rechecks the
// jobs that depend on them; failure only sets the error mark.
void TlsDv::handleAddStatus(QvcpRequest& request, nlohmann::json& data)
{
    const DvAnswer a = dvReadAnswer(data);
    // The server comes from the request and not from the answer's data, so an agent can change
    // only rows assigned to its own server.
    const uint64_t serverId = Server::get(request)->getId();
    DB::Connection conn = DbPool::getConnection();
    if (a.status) {
        const Date now;
        {
            // A success also clears the error mark of an earlier attempt.
            auto st = conn.prepare("UPDATE SSLFILEAUTH SET SFA_ERROR=0, SFA_CONFIRMED=:1 WHERE SFA_SERVERID=:2 AND "
                                   "SFA_NAME=:3 AND SFA_FILE=:4 AND SFA_PATH=:5");
            st->bindDateTime(now);
            st->bindUInt64(&serverId);
            st->bindString(a.domain.c_str());
            st->bindString(a.filename.c_str());
            st->bindString(a.path.c_str());
            st->execute();
        }
        Log::logf(Log::INFO, 0, nullptr, 0, "successfully wrote domain validation file '%.200s/%.200s' for domain '%.255s'",
                  a.path.c_str(), a.filename.c_str(), a.domain.c_str());
        std::vector<std::shared_ptr<TlsJob>> jobs;
        {
            // Rows marked for deletion are left out, so a late answer for a withdrawn file stirs
            // no job.
            Stmt st = dvByFile(conn,
                             "SELECT DISTINCT TLSJOBS.* FROM TLSJOBS, SSLFILEAUTH WHERE TJ_SSLID=SFA_SSLID AND "
                             "SFA_SERVERID=:1 AND SFA_NAME=:2 AND SFA_FILE=:3 AND SFA_PATH=:4 AND SFA_DELETE=0",
                             serverId, a);
            st->execute();
            while (DB::Row* r = st->fetchRow())
                jobs.push_back(std::make_shared<TlsJob>(r));
        }
        bool wake = false;
        // checkAuthz stands on the left so that it runs for every job. With wake first, the short
        // circuit would skip all jobs after the first that returned true.
        for (auto& job : jobs)
            wake = job->checkAuthz(conn) || wake;
        if (wake)
            TlsJob::wakeDriver();
        return;
    }
    if (a.hasMsg)
        Log::logf(Log::ERR, 0, nullptr, 0,
                  "Error while writing domain validation file '%.200s/%.200s' for domain '%.255s': %.512s",
                  a.path.c_str(), a.filename.c_str(), a.domain.c_str(), a.msg.c_str());
    else
        Log::logf(Log::ERR, 0, nullptr, 0,
                  "Unknown error while writing domain validation file '%.200s/%.200s' for domain '%.255s'",
                  a.path.c_str(), a.filename.c_str(), a.domain.c_str());
    // A late failure does not touch a row already confirmed. An unconfirmed row stays so, which
    // keeps it among the files checkPendingOperations sends again.
    Stmt st = dvByFile(conn,
                     "UPDATE SSLFILEAUTH SET SFA_ERROR=1 WHERE SFA_SERVERID=:1 AND SFA_NAME=:2 AND SFA_FILE=:3 AND "
                     "SFA_PATH=:4 AND SFA_CONFIRMED IS NULL",
                     serverId, a);
    st->execute();
}

// Books the agent's answer to a delValidation request. Only a reported success removes the rows;
// until then they are the sole record that a file may still lie on the server.
void TlsDv::handleDelStatus(QvcpRequest& request, nlohmann::json& data)
{
    const DvAnswer a = dvReadAnswer(data);
    const uint64_t serverId = Server::get(request)->getId();
    DB::Connection conn = DbPool::getConnection();
    if (a.status) {
        Log::logf(Log::INFO, 0, nullptr, 0,
                  "successfully deleted domain validation file '%.200s/%.200s' for domain '%.255s'", a.path.c_str(),
                  a.filename.c_str(), a.domain.c_str());
        Stmt st = dvByFile(conn,
                         "DELETE FROM SSLFILEAUTH WHERE SFA_SERVERID=:1 AND SFA_NAME=:2 AND SFA_FILE=:3 AND "
                         "SFA_PATH=:4",
                         serverId, a);
        st->execute();
        return;
    }
    if (a.hasMsg)
        Log::logf(Log::ERR, 0, nullptr, 0,
                  "Error while deleting domain validation file '%.200s/%.200s' for domain '%.255s': %.512s",
                  a.path.c_str(), a.filename.c_str(), a.domain.c_str(), a.msg.c_str());
    else
        Log::logf(Log::ERR, 0, nullptr, 0,
                  "Unknown error while deleting domain validation file '%.200s/%.200s' for domain '%.255s'",
                  a.path.c_str(), a.filename.c_str(), a.domain.c_str());
    // No test of SFA_CONFIRMED here, unlike in handleAddStatus: a file being deleted has often
    // been confirmed before. The row stays, so the deletion can be sent again.
    Stmt st = dvByFile(conn,
                     "UPDATE SSLFILEAUTH SET SFA_ERROR=1 WHERE SFA_SERVERID=:1 AND SFA_NAME=:2 AND SFA_FILE=:3 AND "
                     "SFA_PATH=:4",
                     serverId, a);
    st->execute();
}

} // namespace Objects

// For callers without DNS validation: the empty set means that no file challenge is skipped as
// proven by a TXT record.
void createDomainValidation(DB::Connection& conn, unsigned long certId, const nlohmann::json& validations,
                            Date& expiry)
{
    createDomainValidation(conn, certId, validations, expiry, {});
}

// Runs in two passes, checking every challenge and then saving. Names in dnsNames are left to
// TlsDns; for the others only challenges of method "file" are taken, and a bad one refuses the
// whole answer.
void createDomainValidation(DB::Connection& conn, unsigned long certId, const nlohmann::json& validations,
                            Date& expiry, const std::set<std::string>& dnsNames)
{
    using namespace Objects;
    if (!validations.is_array())
        throw TlsDv::RefusedChallenge("Validations from the certificate module are not a list");
    // A file goes into the web space of the host that serves its domain:
    // only the certificate's own names may be validated, or the module (or
    // the authority behind it) could write into any web space of a server.
    std::set<std::string> names;
    {
        const uint64_t id = certId;
        // A wildcard stays in the set as "*.example.com" and so does not permit a file for
        // "example.com", which must be named itself.
        auto st = conn.prepare("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=:1");
        st->bindUInt64(&id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            if (!row->isNull("SCD_NAME"))
                names.insert(dvLower(row->string("SCD_NAME")));
    }
    // Everything is checked before anything is stored: a refused challenge
    // leaves no half of an order's files behind.
    std::vector<DvChallenge> challenges;
    // Starts from the caller's value, so an expiry already known can only move earlier.
    Date earliest = expiry;
    for (const auto& authz : validations) {
        if (!authz.is_object() || !authz.contains("challenges"))
            continue;
        const auto& list = authz["challenges"];
        if (!list.is_array())
            throw TlsDv::RefusedChallenge("Challenges from the certificate module are not a list");
        for (const auto& ch : list) {
            if (!ch.is_object())
                continue;
            auto method = ch.find("method");
            // Other methods are passed over, since an authorization may list several ways to prove
            // one name.
            if (method == ch.end() || !method->is_string() || *method != "file")
                continue;
            const std::string& domain = dvMember(authz, "domain", "domain");
            // Tested before path and contents are read, so a file challenge for such a name is
            // dropped even when it is malformed.
            if (dnsNames.count(dvLower(domain)))
                continue; // proven by its TXT record
            const std::string& path = dvMember(ch, "path", "path");
            const std::string& contents = dvMember(ch, "contents", "contents");
            // Splits at the last slash: "x/y/abc" gives dir "x/y" and file "abc", while "abc"
            // alone gives an empty dir.
            const size_t slash = path.rfind('/');
            DvChallenge c{domain, slash == std::string::npos ? std::string() : path.substr(0, slash),
                        slash == std::string::npos ? path : path.substr(slash + 1), contents};
            if (!dvHostName(domain))
                throw TlsDv::RefusedChallenge("Validation for an invalid domain name from the certificate module");
            if (names.count(dvLower(domain)) == 0)
                throw TlsDv::RefusedChallenge("Validation for a domain the certificate does not name from the "
                                              "certificate module");
            // The directory must match as a whole string, which shuts out detours such as a ".."
            // within the path; the file name has at most 200 characters.
            if (c.dir != TlsDv::kChallengeDir || !dvTokenChars(c.file, 200, ""))
                throw TlsDv::RefusedChallenge("Validation file outside " + std::string(TlsDv::kChallengeDir) +
                                              " from the certificate module");
            if (!dvTokenChars(contents, 4096, "."))
                throw TlsDv::RefusedChallenge("Validation content with invalid characters from the certificate module");
            challenges.push_back(std::move(c));
        }
        // Counts for every authorization with a list of challenges, even when none of them was a
        // file.
        auto exp = authz.find("expires");
        if (exp != authz.end()) {
            if (!exp->is_string())
                throw TlsDv::RefusedChallenge("Validation expiry from the certificate module is not a date");
            Date d(exp->get<std::string>(), Date::RFC3339);
            // The order is good only as long as its shortest authorization: with expiries in 7 and
            // in 5 days, the one in 5 is kept. An empty start value takes the first date that
            // comes.
            if (earliest.empty() || d < earliest)
                earliest = d;
        }
    }
    for (const auto& c : challenges) {
        TlsDv dv(c.domain, c.dir, c.file, c.contents);
        dv.setTlsId(certId);
        try {
            dv.save(conn);
        } catch (const basic_Object::ObjectExistsException&) {
            // The module may report the same challenge again; the stored row keeps its progress
            // and the remaining challenges are still saved.
            Log::log(Log::DEBUG, 0, nullptr, 0, "Domain validation already exists in database -> ignoring");
        }
    }
    // Set last, so the caller's value is unchanged when a refusal or a failed save throws.
    expiry = earliest;
}
