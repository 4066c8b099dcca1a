/*
 * Keeps the FTP service settings of a server in FTPSERVERS and brings them to the agent. Loading
 * picks one row; edit applies input through the setters; store checks the result and writes it as
 * unconfirmed; and updateConfig, run after the COMMIT on a freshly loaded object, sends what
 * configureBody builds. The agent's answer is passed on with the configured and failed values, and
 * parseSysinfo reads the status with each report to decide whether a managed service needs its
 * settings again. FTP_STATUS is thus the link between saving, answering and reporting. The rules
 * built by declare must exist before a row is loaded or input is applied.
 */
#include "server/Objects/Ftp/FtpServer.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <limits>

namespace Objects {

namespace {

constexpr DbLog::Event kFtpChangedEvent = LogEvents::FTP_SERVER_CHANGED;

// The name is both the key in the agent's report and the value of FTP_NAME; type goes into
// FTP_TYPE when a row is first inserted. The title is only for display.
struct FtpSoftware {
    const char* name;
    const char* title;
    uint32_t type;
};
// The programs the agent's FTP module configures, in the order their units
// are registered.
const FtpSoftware kFtpSoftware[] = {{"proftpd", "ProFTPD", 0}, {"vsftpd", "VSFTPD", 1}};

// The comparison is exact and case-sensitive. The result points into the static table, so it stays
// valid; an unknown program gives nullptr, which parseSysinfo takes as a reason to pass the
// element over.
const FtpSoftware* ftpSoftware(const std::string& name)
{
    for (const FtpSoftware& s : kFtpSoftware)
        if (name == s.name)
            return &s;
    return nullptr;
}

// A NULL column becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string ftpColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

std::string ftpChainText(const TlsCert& certificate)
{
    // The chain is held in a local so that both iterators passed to join come from the same
    // vector.
    const std::vector<std::string> chain = certificate.getChain();
    return StringUtil::join(chain.begin(), chain.end(), "\n");
}

// Setter body shared by the boolean fields. A name enters the modified list only when the value
// really changes or markAllModified is set; the result is true either way, since a boolean has no
// range to refuse.
bool ftpFlag(ObjectBase& object, const char* name, bool& member, bool value)
{
    if (value != member || object.markAllModified) {
        object.modified.emplace_back(name);
        member = value;
    }
    return true;
}

bool ftpPrintable(const std::string& text)
{
    // The bytes are read as unsigned: where char is signed, a byte from 0x80 up would be negative,
    // compare below 0x20 and so refuse UTF-8 text. As it is, the two bytes C3 BC of a u-umlaut
    // pass, while a tab (0x09) does not.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// A reported text that fits its column and holds no control character;
// anything else (another type included) counts as not reported, which is
// stored as NULL. The texts are shown to administrators and handed to the
// statistics report.
std::string ftpReported(const nlohmann::json& element, const char* key, size_t limit)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return "";
    // The limit counts bytes, not characters, and is inclusive: with 64, a text of 64 bytes is
    // kept and one of 65 is refused. A refusal logs the key and the size but not the text itself.
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() <= limit && ftpPrintable(text))
        return text;
    Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(ftpserver): '%s' of %zu bytes refused", key, text.size());
    return "";
}

// A systemd unit name goes back to the agent in the monitor request: only
// the characters unit names are made of.
std::string ftpUnit(const nlohmann::json& units, const char* key)
{
    const std::string unit = ftpReported(units, key, 255);
    for (unsigned char c : unit)
        if (!(std::isalnum(c) || c == '@' || c == '.' || c == '_' || c == '-' || c == ':' || c == '\\')) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(ftpserver): unit of '%s' refused", key);
            return "";
        }
    return unit;
}

// The pointer refers into the argument, so the string must outlive the statement's execution; the
// callers pass named locals for this reason.
const char* orNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

// The rules hold addresses of this object's members. The tls group and its fields name no column,
// so the general row handling does not cover them: load reads FTP_SSLCERT and FTP_SSLMODE by hand,
// and store writes them through its extra values. The certificate's range starts at 1, which
// leaves 0 free to mean that none is chosen.
void FtpServer::declare()
{
    const auto none = FormCheck::none();
    const char* const invalid = "Invalid input";
    _rules = {
        {"managed", TYPE_BOOL, "FTP_MANAGED", 0, invalid, &_managed, &FtpServer::managed, none, {}},
        {"maxConnections", TYPE_UINT, "FTP_MAXCONN", 0, invalid, &_maxConnections, &FtpServer::maxConnections,
            FormCheck::urange(1, 99999), {}},
        {"maxConnectionsPerIp", TYPE_UINT, "FTP_MAXIPCONN", 0, invalid, &_maxConnectionsPerIp,
            &FtpServer::maxConnectionsPerIp, FormCheck::urange(1, 99999), {}},
        {"pasvFrom", TYPE_UINT, "FTP_PASVFROM", 0, invalid, &_pasvFrom, &FtpServer::pasvFrom,
            FormCheck::urange(1024, 65535), {}},
        {"pasvTo", TYPE_UINT, "FTP_PASVTO", 0, invalid, &_pasvTo, &FtpServer::pasvTo, FormCheck::urange(1024, 65535),
            {}},
        {"tls", TYPE_GROUP, nullptr, 0, invalid, nullptr, FormSetter(), none,
            {
                {"certificate", TYPE_UINT, nullptr, 0, invalid, &_tlsCertificateId, &FtpServer::tls_certificate_id,
                    FormCheck::urange(1, std::numeric_limits<uint64_t>::max()), {}},
                {"enabled", TYPE_BOOL, nullptr, 0, invalid, &_tlsEnabled, &FtpServer::tls_enabled, none, {}},
                {"onlyTls", TYPE_BOOL, nullptr, 0, invalid, &_tlsOnlyTls, &FtpServer::tls_onlyTls, none, {}},
                {"sessionReuse", TYPE_BOOL, nullptr, 0, invalid, &_tlsSessionReuse, &FtpServer::tls_sessionReuse,
                    none, {}},
            }},
    };
}

// declare runs in the body, when the members whose addresses it takes exist, and before load,
// which sets values from the row.
FtpServer::FtpServer(Server& server, DB::Connection& db, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    load(db);
}

FtpServer::~FtpServer() = default;

void FtpServer::load(DB::Connection& db)
{
    const uint64_t serverId = _server.getId();
    {
        // A managed row wins even if the last report did not find it: managed 1 and found 0 sorts
        // before managed 0 and found 1. A row with both flags at 0 is not considered.
        auto st = db.prepare("SELECT * FROM FTPSERVERS WHERE FTP_SERVERID=:1 AND (FTP_FOUND=1 or FTP_MANAGED=1) "
                             "ORDER BY FTP_MANAGED DESC, FTP_FOUND DESC LIMIT 0,1");
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw NotFoundException(language, "FtpServer", serverId);
        setValues(row, "");
        _id = row->uint64("FTP_ID");
        _name = ftpColumn(row, "FTP_NAME");
        _version = ftpColumn(row, "FTP_VERSION");
        _packageVersion = ftpColumn(row, "FTP_PKGVERSION");
        // TLS has no flag column of its own. A certificate id means it is on, and NULL leaves the
        // defaults, off and id 0.
        if (!row->isNull("FTP_SSLCERT")) {
            _tlsEnabled = true;
            _tlsCertificateId = row->uint64("FTP_SSLCERT");
        }
        // Bit 1 is TLS only and bit 2 is session reuse, so a stored 3 switches both on and 2 only
        // the reuse. store packs the same two bits.
        const uint32_t mode = row->uint32("FTP_SSLMODE");
        _tlsOnlyTls = (mode & 1) != 0;
        _tlsSessionReuse = (mode & 2) != 0;
    }
    // Built only after the inner scope has ended the row's statement, which used the same
    // connection. A certificate that can't be loaded makes the whole construction fail.
    if (_tlsEnabled)
        _certificate = std::make_unique<TlsCert>(db, _tlsCertificateId, "en");
}

// The check on "managed" comes before fromJson, so a refused request has changed no field.
void FtpServer::edit(const nlohmann::json& body)
{
    // A "managed" of another type is left to the rules, which answer it as
    // invalid input.
    if (body.is_object() && body.contains("managed") && body["managed"].is_boolean()) {
        const bool wanted = body["managed"].get<bool>();
        if (_managed && !wanted)
            throw InputException(tr("Disabling of this service not possible."));
        // This has to be noted now: once fromJson has run, _managed is already true and the switch
        // can no longer be recognised. store uses the mark to start watching the service.
        if (!_managed && wanted)
            _newlyManaged = true;
    }
    fromJson(body, 0);
}

bool FtpServer::managed(bool value) { return ftpFlag(*this, "managed", _managed, value); }
bool FtpServer::tls_enabled(bool value) { return ftpFlag(*this, "tls_enabled", _tlsEnabled, value); }
bool FtpServer::tls_onlyTls(bool value) { return ftpFlag(*this, "tls_onlyTls", _tlsOnlyTls, value); }
bool FtpServer::tls_sessionReuse(bool value) { return ftpFlag(*this, "tls_sessionReuse", _tlsSessionReuse, value); }
bool FtpServer::maxConnections(unsigned long value)
{
    return set("maxConnections", {}, _maxConnections, uint64_t(value));
}
bool FtpServer::maxConnectionsPerIp(unsigned long value)
{
    return set("maxConnectionsPerIp", {}, _maxConnectionsPerIp, uint64_t(value));
}
bool FtpServer::pasvFrom(unsigned long value) { return set("pasvFrom", {}, _pasvFrom, uint64_t(value)); }
bool FtpServer::pasvTo(unsigned long value) { return set("pasvTo", {}, _pasvTo, uint64_t(value)); }
bool FtpServer::tls_certificate_id(unsigned long value)
{
    // The path gives the field's place in the nested input, the same one store uses when it
    // reports a missing certificate.
    return set("tls_certificate_id", {"tls", "certificate"}, _tlsCertificateId, uint64_t(value));
}

// Opens a transaction or joins the caller's. The callback captures only a copy of the language and
// builds its own FtpServer, so it does not depend on this object when it runs.
void FtpServer::save(DB::Connection& db, UserInfo& user, AgentOutbox::Waiter* waiter)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(db, user);
    // Read again after the COMMIT: what goes out is what the rows hold.
    AgentOutbox::offer(tx, db, _server.getId(), waiter,
        [lang = language](Server& server, DB::Connection& conn, unsigned taskId) {
            return FtpServer(server, conn, lang).updateConfig(conn, taskId);
        });
    tx.commit();
}

// All checks stand before updateRecord, so a refused change writes nothing. An absent agent ends
// the call before any other check.
void FtpServer::store(DB::Connection& db, UserInfo& user)
{
    if (!_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    // The two ports can be compared only here, when both have their final values. Moving
    // 50000-50100 to 60000-60100 may pass through 60000-50100 while the input is applied, which a
    // check in the setters would refuse. Two zeros, meaning no range, pass as well.
    if (_pasvFrom > _pasvTo)
        throw InputException("Invalid PASV port range ('to' must be same or larger than 'from')");

    ExtraValues extra;
    // FTPS serves a certificate: switching it on without one says so.
    if (_tlsEnabled && _tlsCertificateId == 0) {
        setError("tls", std::vector<const char*>{"tls", "certificate"}, tr("A certificate is needed for FTPS"));
        throwOnError();
    }
    if (_tlsEnabled) {
        // The key of the certificate travels to the agent: only one the
        // caller's customer may use (or the panel's own) is accepted.
        _certificate = std::make_unique<TlsCert>(db, user, _tlsCertificateId, true);
        extra["FTP_SSLCERT"] = static_cast<unsigned long>(_tlsCertificateId);
    } else {
        _certificate.reset();
        // The typed null pointer stores SQL NULL, which load reads back as TLS off. The mode bits
        // below are written even then, so they survive switching TLS off.
        extra["FTP_SSLCERT"] = static_cast<const char*>(nullptr);
    }
    extra["FTP_SSLMODE"] = (_tlsOnlyTls ? 1u : 0u) + (_tlsSessionReuse ? 2u : 0u);
    // Unconfirmed until the agent answers the new settings: should they not
    // reach it now, its next report sends them.
    extra["FTP_STATUS"] = static_cast<int>(kStatusUnconfirmed);
    // Errors gathered so far end the save here, before the row is touched.
    throwOnError();
    updateRecord(db, "FTPSERVERS", "FTP_ID", _id, extra, false);

    const std::string hostId = _server.getHostId();
    Log::log(Log::INFO, 0, nullptr, 0, "Updated ftp service settings for server " + hostId);
    DbLog::log(db, user, kFtpChangedEvent, DbLog::LEVEL_INFO, "Modified FTP server configuration",
               _name + " (" + hostId + ")");
    // Only the change from unmanaged to managed starts the watch; clearing the mark keeps a second
    // store on the same object from starting it again.
    if (_newlyManaged) {
        _server.watchService(_name);
        _newlyManaged = false;
    }
}

// Works from the members alone, so the object must hold the settings to be sent. The passive ports
// and the TLS members are left out when not in use, not sent as 0 or false.
nlohmann::json FtpServer::configureBody() const
{
    nlohmann::json body = {{"server", _name}, {"revision", 1}, {"maxconn", _maxConnections},
        {"maxipconn", _maxConnectionsPerIp}};
    if (_pasvFrom != 0) {
        body["pasvfrom"] = _pasvFrom;
        body["pasvto"] = _pasvTo;
    }
    // Both are tested because edit can switch _tlsEnabled on before store has built the
    // certificate. The body then carries the certificate's private key.
    if (_tlsEnabled && _certificate) {
        body["ssl"] = true;
        body["ssl_key"] = _certificate->getKey();
        body["ssl_crt"] = _certificate->getCert();
        body["ssl_ca"] = ftpChainText(*_certificate);
        body["sslonly"] = _tlsOnlyTls;
        body["sslreuse"] = _tlsSessionReuse;
    }
    return body;
}

// The connection is not used: what goes out is what this object loaded, so callers build a fresh
// one first. False means that nothing was sent and no answer will follow.
bool FtpServer::updateConfig(DB::Connection&, unsigned taskId)
{
    // A service the administrator has not handed to the panel keeps the
    // configuration its host has.
    if (!_managed)
        return false;
    QvcpPacket packet("QV.ftp.configure", configureBody(), 1);
    packet.setTaskId(taskId);
    AgentOutbox::send(_server, packet);
    return true;
}

// The condition on FTP_MANAGED keeps a certificate from being pushed to a service the panel does
// not manage, even if its row still names one.
void FtpServer::updateTls(DB::Connection& db, const TlsCert& certificate)
{
    ServiceRoles::sendTlsUpdate(db,
        "SELECT FTP_ID, FTP_SERVERID, FTP_NAME FROM FTPSERVERS WHERE FTP_SSLCERT=:1 AND FTP_MANAGED=1",
        "FTP_SERVERID", "FTP_NAME", certificate, "QV.ftp.updateSSL", "FTP");
}

// Clears FTP_FOUND on the server's rows first and sets it again for each program reported. If both
// programs have rows and the report lists only vsftpd, proftpd ends with 0 and vsftpd with 1. A
// list of a wrong type throws before anything is written.
void FtpServer::parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& list)
{
    if (!list.is_array() && !list.is_null())
        throw std::runtime_error("SYSINFO(ftpserver): array expected");
    const uint64_t serverId = server.getId();
    {
        auto st = db.prepare("UPDATE FTPSERVERS SET FTP_FOUND=0 WHERE FTP_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    // A null list means that no FTP server was found, so the rows stay cleared.
    if (list.is_null())
        return;
    for (const nlohmann::json& element : list) {
        // A malformed element is passed over: the rest of the report still
        // counts.
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string())
            continue;
        const FtpSoftware* software = ftpSoftware(element["type"].get<std::string>());
        if (!software)
            continue;
        const std::string name = software->name;
        const std::string version = ftpReported(element, "binversion", 64);
        const std::string pkgVersion = ftpReported(element, "pkgversion", 64);
        const std::string config = ftpReported(element, "config", 255);

        // These defaults hold for a program without a row: it is unmanaged, so it is neither
        // watched nor configured below.
        bool exists = false, managed = false;
        int32_t status = kStatusUnconfirmed;
        uint64_t id = 0;
        {
            auto st = db.prepare("SELECT * FROM FTPSERVERS WHERE FTP_NAME=:1 and FTP_SERVERID=:2");
            st->bindString(name.c_str());
            st->bindUInt64(&serverId);
            st->execute();
            // The values are copied out because the row belongs to the statement, which ends with
            // this block.
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                managed = row->uint32("FTP_MANAGED") == 1;
                status = row->int32("FTP_STATUS");
                id = row->uint64("FTP_ID");
            }
        }
        if (exists) {
            // FTP_MANAGED and FTP_STATUS are left alone, so a report never changes the
            // administrator's choice or marks settings as confirmed.
            auto st = db.prepare("UPDATE FTPSERVERS SET FTP_NAME=:1, FTP_CONFIGPATH=:2, FTP_VERSION=:3, "
                                 "FTP_PKGVERSION=:4, FTP_FOUND=1 WHERE FTP_ID=:5");
            st->bindString(name.c_str());
            st->bindString(orNull(config));
            st->bindString(orNull(version));
            st->bindString(orNull(pkgVersion));
            st->bindUInt64(&id);
            st->execute();
        } else {
            auto st = db.prepare("INSERT INTO FTPSERVERS (FTP_SERVERID, FTP_TYPE, FTP_NAME, FTP_CONFIGPATH, "
                                 "FTP_VERSION, FTP_PKGVERSION, FTP_FOUND, FTP_MANAGED) VALUES (:1, :2, :3, :4, :5, "
                                 ":6, 1, 0)");
            const uint32_t type = software->type;
            st->bindUInt64(&serverId);
            st->bindUInt32(&type);
            st->bindString(name.c_str());
            st->bindString(orNull(config));
            st->bindString(orNull(version));
            st->bindString(orNull(pkgVersion));
            st->execute();
        }

        if (element.contains("units") && element["units"].is_object()) {
            const nlohmann::json& units = element["units"];
            for (const FtpSoftware& s : kFtpSoftware) {
                if (!units.contains(s.name))
                    continue;
                // A refused or empty unit only skips the registration; the row written above
                // stays.
                const std::string unit = ftpUnit(units, s.name);
                if (unit.empty())
                    continue;
                auto service = server.addService(Server::ServiceStatus::FTP, s.name, s.title, unit,
                    "Transferring files to and from the web server",
                    "Files can't be transferred to or from the web server.", "folder-arrow-up-down-outline");
                if (managed)
                    service->watch(nullptr);
            }
        }

        // A confirmed service is not sent its settings with every report. If a save stored 0 and
        // the answer got lost, the next report finds managed 1 with status 0 and sends again; a
        // failed attempt (2) is repeated the same way.
        if (managed && (status == kStatusUnconfirmed || status == kStatusFailed)) {
            // A service whose configuration cannot be built (its certificate
            // is gone) is reported and waits; the other sections of the
            // report are still handled.
            try {
                FtpServer(server, db, "en").updateConfig(db);
            } catch (const basic_Object::NotFoundException& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Can't configure FTP server %s on server %s: %s", name.c_str(),
                    server.getHostId().c_str(), e.what());
            } catch (const basic_Object::NotAvailableException& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Can't configure FTP server %s on server %s: %s", name.c_str(),
                    server.getHostId().c_str(), e.what());
            }
        }
    }
}

// Passes the two values parseSysinfo tests later: a managed row at kStatusFailed is due again with
// the next report, one at kStatusConfigured is not.
void FtpServer::handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    ServiceRoles::handleConfigureStatus("FTPSERVERS", "FTP", kStatusConfigured, kStatusFailed, request, answer);
}

FtpServer::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (!out.is_object())
        out = nlohmann::json::object();
    out["name"] = _name;
    out["version"] = _version;
    out["packageVersion"] = _packageVersion;
    if (_managed) {
        out["services"] = _server.getServiceStatusJson(Server::ServiceStatus::FTP, language);
        // The loaded certificate decides, not the flag: with one, its bare id is replaced by a
        // short description; without one, the whole tls group is dropped.
        if (_certificate)
            out["tls"]["certificate"] = _certificate->compactJson();
        else
            out.erase("tls");
    } else {
        // An unmanaged service runs with its host's own configuration, so the panel's values would
        // mislead and are removed.
        for (const char* key : {"maxConnections", "maxConnectionsPerIp", "pasvFrom", "pasvTo", "tls"})
            out.erase(key);
    }
    return out;
}

// Nothing is loaded, so no database is needed. The reference member still has to be bound to some
// Server, which is what the probe is for.
FtpServer::FtpServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
