/*
 * Keeps the settings of a server's Dovecot service in POP3IMAPSERVERS and brings them to the
 * server's agent. A change goes through edit, which checks it against the rule tree, and save,
 * which stores it with a raised revision and offers a send that reads the row again. Agent reports
 * enter through parseSysinfo, which refreshes the row and may send as well. Both ways end in
 * updateConfig, where the stored revision is compared with the one recorded for the agent. A
 * service that is not managed is recorded but gets no configuration.
 */
#include "server/Objects/Mail/ImapServer.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <limits>

namespace Objects {

namespace {

// Each label has 1 to 63 characters, one plus up to 61 plus one, with no hyphen at either end; the
// whole name has at most 255. "mail-1.example.org" passes, "-mail.example.org" does not. Empty is
// allowed and makes getServerName fall back to the server's own name.
const char* const kImapHost = "(^(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:"
                              "[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?)*$)|(^$)";
const char* const kImapCiphers = "^(compatible|strong)$";
// The whole address is optional, so an empty text passes. The long list of alternatives limits the
// port to 1 to 65535 without leading zeros: ":65535" passes, ":65536" does not. After it only a
// path that starts with a slash may follow.
const char* const kImapWebmail =
    "(*UTF8)(?is)(?=^.{0,255}$)^(https?://[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-"
    "Za-z]|-){0,61}[0-9A-Za-z])?)*(:([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9[0-8][0-9]"
    "{2}|99[0-8][0-9]|999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?(/[^\\p{Cc}]*)?)?$";

constexpr DbLog::Event kImapEnabledEvent = LogEvents::IMAP_ENABLED;
constexpr DbLog::Event kImapChangedEvent = LogEvents::IMAP_CHANGED;

// A NULL column becomes an empty text. The pointer is tested as well, because building a
// std::string from a null pointer is undefined.
std::string imapColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

std::string imapChainText(const TlsCert& certificate)
{
    const std::vector<std::string> chain = certificate.getChain();
    return StringUtil::join(chain.begin(), chain.end(), "\n");
}

// The host name reaches the agent's Dovecot configuration and the webmail
// address the mail clients' documents; "$" in their patterns also matches
// before a final line feed, so control characters are refused here.
bool imapHasControl(const std::string& value)
{
    // The unsigned type matters: where char is signed, the bytes of UTF-8 letters are negative and
    // would count as below 0x20, so a webmail path with an accented letter would be refused.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Shared body of the boolean setters. A field is listed as modified only if its value differs, or
// if markAllModified asks for every field; a flag has no invalid value, so the answer is true in
// each case.
bool imapFlag(ObjectBase& object, const char* name, bool& member, bool value)
{
    if (value != member || object.markAllModified) {
        object.modified.emplace_back(name);
        member = value;
    }
    return true;
}

// A reported text that fits its column; a longer one (or one of another
// type) counts as not reported.
std::string imapReported(const nlohmann::json& element, const char* key, size_t limit)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return "";
    const std::string& text = it->get_ref<const std::string&>();
    // The limit counts bytes, not characters, so a text with multi-byte letters reaches it sooner.
    // A text of exactly the limit is kept.
    if (text.size() <= limit)
        return text;
    // Only the key and the size are logged; the reported text itself stays out of the log.
    Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(popimapserver): '%s' of %zu bytes refused", key, text.size());
    return "";
}

} // namespace

// Builds the rules that tie input names to columns, members, setters and checks. They point at
// members of this very object, so each constructor calls this for itself, and before load, which
// fills the members through them. The tls fields have no column here: load and store translate
// them by hand.
void ImapServer::declare()
{
    const auto none = FormCheck::none();
    const char* const invalid = "Invalid input";
    _rules = {
        {"managed", TYPE_BOOL, "PI_MANAGED", 0, invalid, &_managed, &ImapServer::managed, none, {}},
        {"hostname", TYPE_STRING, "PI_HOSTNAME", 0, invalid, &_hostname, &ImapServer::hostname,
            FormCheck::regex(kImapHost), {}},
        {"tls", TYPE_GROUP, nullptr, 0, invalid, nullptr, FormSetter(), none,
            {
                {"enabled", TYPE_BOOL, nullptr, 0, invalid, &_tlsEnabled, &ImapServer::tls_enabled, none, {}},
                {"certificate", TYPE_UINT, nullptr, 0, invalid, &_tlsCertificateId, &ImapServer::tls_certificate_id,
                    FormCheck::urange(0, std::numeric_limits<uint64_t>::max()), {}},
                {"force", TYPE_BOOL, nullptr, 0, invalid, &_tlsForce, &ImapServer::tls_force, none, {}},
                {"imaps", TYPE_BOOL, nullptr, 0, invalid, &_tlsImaps, &ImapServer::tls_imaps, none, {}},
                {"ciphers", TYPE_STRING, nullptr, 0, invalid, &_tlsCiphers, &ImapServer::tls_ciphers,
                    FormCheck::regex(kImapCiphers), {}},
            }},
        {"limits", TYPE_GROUP, nullptr, 0, invalid, nullptr, FormSetter(), none,
            {
                {"maxImapConnections", TYPE_INT, "PI_CFG_IMAPCONN", 0, invalid, &_maxImapConnections,
                    &ImapServer::limits_maxImapConnections, FormCheck::range(1, 9999), {}},
                {"maxPop3Connections", TYPE_INT, "PI_CFG_POP3CONN", 0, invalid, &_maxPop3Connections,
                    &ImapServer::limits_maxPop3Connections, FormCheck::range(1, 9999), {}},
            }},
        {"quotaWarning", TYPE_BOOL, "PI_CFG_QUOTAWARNING", 0, invalid, &_quotaWarning, &ImapServer::quotaWarning, none,
            {}},
        {"autoFolders", TYPE_BOOL, "PI_CFG_AUTOFOLDERS", 0, invalid, &_autoFolders, &ImapServer::autoFolders, none, {}},
        {"webmailUrl", TYPE_STRING, "PI_WEBMAIL_URL", 0, invalid, &_webmailUrl, &ImapServer::webmailUrl,
            FormCheck::regex(kImapWebmail), {}},
    };
}

// Works on the caller's server, which has to outlive this object. The base class is handed _rules
// while it is still empty; declare fills it before load needs it.
ImapServer::ImapServer(Server& server, DB::Connection& db, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    load(db);
}

// For callers that have only a server id. _keep holds the server that _server refers to, so it has
// to be initialised first and live as long as this object.
ImapServer::ImapServer(DB::Connection& db, uint64_t serverId, const std::string& lang)
    : DbObject(_rules, lang), _keep(Server::get(db, static_cast<unsigned long>(serverId), lang)), _server(*_keep)
{
    declare();
    load(db);
}

ImapServer::~ImapServer() = default;

// Fills the object from the server's row and throws NotFoundException if there is none that is
// found or managed. The revisions read here decide later whether updateConfig sends anything.
void ImapServer::load(DB::Connection& db)
{
    const uint64_t serverId = _server.getId();
    {
        // A row that the agent currently reports wins over one that is merely managed: found 1,
        // managed 0 sorts before found 0, managed 1.
        auto st = db.prepare("SELECT * FROM POP3IMAPSERVERS WHERE PI_SERVERID=:1 AND (PI_FOUND=1 OR PI_MANAGED=1) "
                             "ORDER BY PI_FOUND DESC, PI_MANAGED DESC LIMIT 0,1");
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw NotFoundException(language, "ImapServer", serverId);
        setValues(row, "");
        _id = row->uint64("PI_ID");
        _name = imapColumn(row, "PI_NAME");
        _packageVersion = imapColumn(row, "PI_PKGVERSION");
        _version = imapColumn(row, "PI_VERSION");
        _configPath = imapColumn(row, "PI_CONFIGPATH");
        _noCram = row->uint32("PI_CFG_NOCRAM") != 0;
        _configVersion = row->uint64("PI_CONFIGVERSION");
        _clientVersion = row->uint64("PI_CLIENTVERSION");
        // TLS has no column of its own: it is on exactly when a certificate id is stored. Without
        // one the mode is not read and the TLS members keep their initial values.
        _tlsEnabled = !row->isNull("PI_SSLCERT");
        if (_tlsEnabled) {
            _tlsCertificateId = row->uint64("PI_SSLCERT");
            // Three switches in one number: 1 forces TLS, 2 turns on the TLS ports, 4 selects the
            // strong ciphers. A stored 5 gives force and strong without the ports. store packs the
            // same bits, so both places have to change together.
            const uint32_t mode = row->uint32("PI_SSLMODE");
            _tlsForce = (mode & 1) != 0;
            _tlsImaps = (mode & 2) != 0;
            _tlsCiphers = (mode & 4) ? "strong" : "compatible";
        }
    }
    // Loaded after the block above has closed its statement, as this needs the same connection.
    if (_tlsEnabled)
        _tlsCert = std::make_unique<TlsCert>(db, _tlsCertificateId, language);
}

// Prefers the service's own host name, then the server's, and uses the host id as the last resort.
// The server's fields are read and copied under its mutex; the service's own name needs no lock.
std::string ImapServer::getServerName() const
{
    if (!_hostname.empty())
        return _hostname;
    std::lock_guard<std::mutex> lock(_server.mutex);
    return _server.hostname.empty() ? _server.hostId : _server.hostname;
}

// Management can be switched on but not off. The test has to run before fromJson, which overwrites
// _managed; afterwards the old state would be lost. The flag set here tells store that this save
// is the first one with management.
void ImapServer::edit(const nlohmann::json& input)
{
    // A value of another type is left to the rules, which answer it as
    // invalid input.
    if (input.is_object() && input.contains("managed") && input["managed"].is_boolean()) {
        const bool wanted = input["managed"].get<bool>();
        if (_managed && !wanted)
            throw InputException(tr("Disabling of this service not possible."));
        if (!_managed && wanted)
            _enablingManagement = true;
    }
    fromJson(input, 0);
}

bool ImapServer::managed(bool value) { return imapFlag(*this, "managed", _managed, value); }
bool ImapServer::tls_enabled(bool value) { return imapFlag(*this, "tls_enabled", _tlsEnabled, value); }
bool ImapServer::tls_force(bool value) { return imapFlag(*this, "tls_force", _tlsForce, value); }
bool ImapServer::tls_imaps(bool value) { return imapFlag(*this, "tls_imaps", _tlsImaps, value); }
bool ImapServer::quotaWarning(bool value) { return imapFlag(*this, "quotaWarning", _quotaWarning, value); }
bool ImapServer::autoFolders(bool value) { return imapFlag(*this, "autoFolders", _autoFolders, value); }
bool ImapServer::hostname(const std::string& value)
{
    // A refused value leaves the member as it was. The recorded error is one that throwOnError in
    // store looks for before the row is written.
    if (imapHasControl(value)) {
        setError("hostname", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("hostname", {}, _hostname, value);
}
bool ImapServer::webmailUrl(const std::string& value)
{
    if (imapHasControl(value)) {
        setError("webmailUrl", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("webmailUrl", {}, _webmailUrl, value);
}
bool ImapServer::tls_certificate_id(unsigned long value)
{
    // Two names are needed: the flat one for the list of modified fields, and the path under which
    // the nested input holds the value.
    return set("tls_certificate_id", {"tls", "certificate"}, _tlsCertificateId, uint64_t(value));
}
bool ImapServer::tls_ciphers(const std::string& value)
{
    return set("tls_ciphers", {"tls", "ciphers"}, _tlsCiphers, value);
}
bool ImapServer::limits_maxImapConnections(long value)
{
    return set("limits_maxImapConnections", {"limits", "maxImapConnections"}, _maxImapConnections, int64_t(value));
}
bool ImapServer::limits_maxPop3Connections(long value)
{
    return set("limits_maxPop3Connections", {"limits", "maxPop3Connections"}, _maxPop3Connections, int64_t(value));
}

// Storing and offering the send share one transaction. If store throws, neither the offer nor the
// commit is reached. The callback copies the language and builds its own object, so it does not
// depend on this one still existing when it runs.
void ImapServer::save(DB::Connection& db, UserInfo& user, AgentOutbox::Waiter* waiter)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(db, user);
    // Read again after the COMMIT: what goes out is what the rows hold.
    AgentOutbox::offer(tx, db, _server.getId(), waiter,
        [lang = language](Server& server, DB::Connection& conn, unsigned taskId) {
            return ImapServer(server, conn, lang).updateConfig(conn, taskId);
        });
    tx.commit();
}

// Checks first, writes last: a missing connection, a row without id or a bad certificate stops the
// save before the row is touched. It opens no transaction itself; save does that.
void ImapServer::store(DB::Connection& db, UserInfo& user)
{
    if (!_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    if (_id == 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "db id for ImapServer object is 0 (should never happen!)");
        throw NotAvailableException(tr("Selected POP3/IMAP Server is not available!"));
    }
    // Collects the columns that the rules do not cover, so that updateRecord writes them together
    // with the modified fields.
    ExtraValues extra;
    if (_tlsEnabled) {
        // The range check of the rule lets 0 through, so TLS switched on without a chosen
        // certificate is caught here.
        if (_tlsCertificateId == 0) {
            setError("certificate", std::vector<const char*>{"tls", "certificate"}, tr("Invalid input"));
            throw InputException(errors);
        }
        // Replaces the certificate that load may have left, since the edit can have picked another
        // id.
        _tlsCert = std::make_unique<TlsCert>(db, user, _tlsCertificateId, false);
        unsigned mode = 0;
        if (_tlsForce)
            mode += 1;
        if (_tlsImaps)
            mode += 2;
        if (_tlsCiphers == "strong")
            mode += 4;
        extra["PI_SSLCERT"] = static_cast<unsigned long>(_tlsCertificateId);
        extra["PI_SSLMODE"] = mode;
    } else {
        // The NULL certificate is what load reads as TLS off. The cast gives the null a string
        // type for ExtraValues, as a bare nullptr has a type of its own.
        extra["PI_SSLMODE"] = 0u;
        extra["PI_SSLCERT"] = static_cast<const char*>(nullptr);
    }
    // Raised on each store, even if no field changed. A row at revision 7 with 7 confirmed goes to
    // 8, and the difference is what makes updateConfig send.
    ++_configVersion;
    extra["PI_CONFIGVERSION"] = static_cast<unsigned long>(_configVersion);
    // The last stop before the write: errors recorded so far end the save here, with the raised
    // revision only in memory.
    throwOnError();
    updateRecord(db, "POP3IMAPSERVERS", "PI_ID", _id, extra, false);

    const std::string hostId = _server.getHostId();
    const std::string data = _name + " (" + hostId + ")";
    // The first save with management gets its own log event and starts the watching of the
    // service. For a service already managed, parseSysinfo starts it when the agent reports.
    if (_enablingManagement) {
        Log::log(Log::INFO, 0, nullptr, 0, "Enabled POP3/IMAP service management for server " + hostId);
        DbLog::log(db, user, kImapEnabledEvent, DbLog::LEVEL_INFO, "Enabled POP3/IMAP server management", data);
        _server.watchService("dovecot");
    } else {
        Log::log(Log::INFO, 0, nullptr, 0, "Updated POP3/IMAP service settings for server " + hostId);
        DbLog::log(db, user, kImapChangedEvent, DbLog::LEVEL_INFO, "Modified POP3/IMAP server configuration", data);
    }
    // Without this, a second save of the same object would be logged as enabling the management
    // again.
    _enablingManagement = false;
}

// Builds the agent's configuration from the members. Switches appear only when they are on, so an
// absent key stands for off. The body contains the certificate's private key and has to stay out
// of logs.
nlohmann::json ImapServer::configureBody() const
{
    nlohmann::json body = {{"imapconn", _maxImapConnections}, {"pop3conn", _maxPop3Connections}, {"server", _name},
        {"revision", _configVersion}};
    // Both tests are needed: after an edit that switches TLS on, the flag is already set while the
    // certificate is loaded only by store.
    if (_tlsEnabled && _tlsCert) {
        body["ssl"] = true;
        body["ssl_key"] = _tlsCert->getKey();
        body["ssl_crt"] = _tlsCert->getCert();
        const std::string chain = imapChainText(*_tlsCert);
        if (!chain.empty())
            body["ssl_ca"] = chain;
        if (_tlsForce)
            body["sslonly"] = true;
        if (_tlsImaps)
            body["sslports"] = true;
        if (_tlsCiphers == "strong")
            body["sslstrong"] = true;
    }
    if (_quotaWarning)
        body["quotawarning"] = true;
    if (!_hostname.empty())
        body["hostname"] = _hostname;
    return body;
}

// Sends the configuration if the agent is behind, and returns true only when a packet was handed
// to the outbox. The two early exits write a status instead, so the row does not keep waiting for
// an answer.
bool ImapServer::updateConfig(DB::Connection& db, unsigned taskId)
{
    if (_clientVersion == _configVersion) {
        ServiceRoles::updateStatus(db, "POP3IMAPSERVERS", "PI", 3, "Configuration ok.", _id);
        return false;
    }
    // A raised revision alone is not enough: a service that is not managed is left as the agent
    // has it.
    if (!_managed) {
        ServiceRoles::updateStatus(db, "POP3IMAPSERVERS", "PI", 3, "Server not managed", _id);
        return false;
    }
    QvcpPacket packet("QV.popimap.configure", configureBody(), 1);
    packet.setTaskId(taskId);
    AgentOutbox::send(_server, packet);
    return true;
}

// Passes a renewed certificate to the managed services that use it, in a packet of its own. No
// revision is raised, so the rest of the configuration is not sent again.
void ImapServer::updateTls(DB::Connection& db, const TlsCert& certificate)
{
    ServiceRoles::sendTlsUpdate(db,
        "SELECT PI_ID, PI_SERVERID, PI_NAME FROM POP3IMAPSERVERS WHERE PI_SSLCERT=:1 AND PI_MANAGED=1",
        "PI_SERVERID", "PI_NAME", certificate, "QV.popimap.updateSSL", "POP3/IMAP");
}

// Takes the agent's report of its mail services. Known rows are refreshed, new ones added as not
// managed, and a pending configuration may be sent. A null section means that nothing is
// installed; any other type but an array throws before a row is changed.
void ImapServer::parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& section)
{
    if (!section.is_array() && !section.is_null())
        throw std::runtime_error("SYSINFO(popimapserver): array expected");
    const uint64_t serverId = server.getId();
    {
        // All rows are marked as not found first and the reported ones get the mark back below. A
        // service that disappeared keeps its row and settings with PI_FOUND at 0.
        auto st = db.prepare("UPDATE POP3IMAPSERVERS SET PI_FOUND=0 WHERE PI_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    if (section.is_null())
        return;
    for (const nlohmann::json& element : section) {
        // The order of the tests counts: on a const JSON object, reading a missing key with [] is
        // undefined, so contains has to come first. Entries of other types are passed over without
        // an error.
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
            element["type"].get<std::string>() != "dovecot")
            continue;
        const uint32_t type = 0;
        const std::string name = "dovecot";
        const std::string version = imapReported(element, "binversion", 64);
        const std::string pkgVersion = imapReported(element, "pkgversion", 64);
        const std::string config = imapReported(element, "config", 255);
        // Only a real JSON true counts. A missing key or the text "true" gives 0.
        const uint32_t noCram =
            element.contains("disable_cram") && element["disable_cram"].is_boolean() && element["disable_cram"].get<bool>()
                ? 1
                : 0;
        const bool reconfigure =
            element.contains("reconfigure") && element["reconfigure"].is_boolean() && element["reconfigure"].get<bool>();

        bool exists = false, managed = false;
        std::string storedVersion = "0";
        uint64_t id = 0, configVersion = 0, clientVersion = 0;
        {
            // The old version has to be read before the UPDATE below overwrites it, or the
            // comparison would find no change. A NULL version stays "0", which sorts below a real
            // version number.
            auto st = db.prepare("SELECT * FROM POP3IMAPSERVERS WHERE PI_TYPE=:1 AND PI_SERVERID=:2");
            st->bindUInt32(&type);
            st->bindUInt64(&serverId);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                if (!row->isNull("PI_VERSION"))
                    storedVersion = row->string("PI_VERSION");
                managed = row->uint32("PI_MANAGED") != 0;
                id = row->uint64("PI_ID");
                configVersion = row->uint64("PI_CONFIGVERSION");
                clientVersion = row->uint64("PI_CLIENTVERSION");
            }
        }
        if (exists) {
            {
                // This has to run before an ImapServer is built below: load accepts only rows that
                // are found or managed, and the found mark was cleared at the start.
                auto st = db.prepare("UPDATE POP3IMAPSERVERS SET PI_TYPE=:1, PI_NAME=:2, PI_CONFIGPATH=:3, "
                                     "PI_VERSION=:4, PI_PKGVERSION=:5, PI_FOUND=1, PI_CFG_NOCRAM=:6 WHERE PI_ID=:7");
                st->bindUInt32(&type);
                st->bindString(name.c_str());
                st->bindString(config.c_str());
                st->bindString(version.c_str());
                st->bindString(pkgVersion.c_str());
                st->bindUInt32(&noCram);
                st->bindUInt64(&id);
                st->execute();
            }
            // At most one of the three branches runs, so one entry leads to at most one send. Only
            // a higher version enters the first; after a downgrade the other two are still tried.
            if (common::Util::compareVersion(storedVersion, version) < 0) {
                Log::log(Log::INFO, 0, nullptr, 0,
                    name + ": version changed from " + storedVersion + " to " + version + ", updating configuration...");
                ImapServer(server, db, "en").updateConfig(db);
            } else if (reconfigure) {
                Log::log(Log::INFO, 0, nullptr, 0, name + ": reconfiguration requested by client");
                // With revision 5 both stored and confirmed, this object goes to 6, updateConfig
                // sees a difference and sends. A service that is not managed is still stopped
                // there.
                ImapServer service(server, db, "en");
                // Sent with a revision the agent has not acknowledged, so
                // that it goes out; the stored one stays.
                ++service._configVersion;
                service.updateConfig(db);
            } else if (managed && configVersion > clientVersion) {
                // A change stored while its send found no agent: it goes
                // out now rather than at the next version change.
                Log::log(Log::INFO, 0, nullptr, 0,
                    name + ": configuration revision " + std::to_string(configVersion) +
                        " not yet confirmed by the agent, sending it");
                ImapServer(server, db, "en").updateConfig(db);
            }
        } else {
            // A newly seen service starts as found but not managed, and nothing is sent to it.
            // Management begins when a user switches it on through edit.
            auto st = db.prepare("INSERT INTO POP3IMAPSERVERS (PI_SERVERID, PI_TYPE, PI_NAME, PI_CONFIGPATH, "
                                 "PI_VERSION, PI_PKGVERSION, PI_FOUND, PI_MANAGED, PI_CFG_NOCRAM) VALUES (:1, :2, :3, "
                                 ":4, :5, :6, 1, 0, :7)");
            st->bindUInt64(&serverId);
            st->bindUInt32(&type);
            st->bindString(name.c_str());
            st->bindString(config.c_str());
            st->bindString(version.c_str());
            st->bindString(pkgVersion.c_str());
            st->bindUInt32(&noCram);
            st->execute();
        }
        const std::string unit = element.contains("units") && element["units"].is_object()
            ? imapReported(element["units"], "dovecot", 255) : std::string();
        // Without a reported unit name the service is not added to the server's list. Watching
        // needs a row that was already managed before this report, so a row just inserted is
        // listed but not watched.
        if (!unit.empty()) {
            auto service = server.addService(Server::ServiceStatus::IMAP, "dovecot", "Dovecot", unit,
                "Authentication and POP3/IMAP mailbox access", "E-Mails can't be sent or received.", "mailbox-outline");
            if (exists && managed)
                service->watch(nullptr);
        }
    }
}

void ImapServer::handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    ServiceRoles::handleConfigureStatus("POP3IMAPSERVERS", "PI", 3, 4, request, answer);
}

// The answer for the panel. Settings and service states appear only for a managed service;
// otherwise just the name, versions, path and the managed flag are given, the texts only when not
// empty.
ImapServer::operator nlohmann::json() const
{
    nlohmann::json out = nlohmann::json::object();
    if (_managed) {
        out = toJson(_rules, {});
        // The rules give the certificate as a bare id, which is replaced by its short description.
        // With TLS off the whole group is dropped, so its leftover members are not shown.
        if (_tlsEnabled && _tlsCert)
            out["tls"]["certificate"] = _tlsCert->compactJson();
        else
            out.erase("tls");
        out["services"] = _server.getServiceStatusJson(Server::ServiceStatus::IMAP, language);
    }
    if (!_packageVersion.empty())
        out["packageVersion"] = _packageVersion;
    if (!_version.empty())
        out["version"] = _version;
    if (!_configPath.empty())
        out["config"] = _configPath;
    if (!_name.empty())
        out["name"] = _name;
    // Set for both cases, because the branch above does not run for a service that is not managed.
    out["managed"] = _managed;
    return out;
}

ImapServer::ImapServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
