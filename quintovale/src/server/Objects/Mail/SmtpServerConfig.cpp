// The commands that configure an SMTP service on its agent, and the one
// answer the panel reads.

#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Mail/MailFilters.h"

#include "server/Dns/Dane.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Dns/DnsLog.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <memory>
#include <string_view>

namespace Objects {

namespace {

std::string smtpConfigColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

std::string smtpChainText(const TlsCert& certificate)
{
    const std::vector<std::string> chain = certificate.getChain();
    return StringUtil::join(chain.begin(), chain.end(), "\n");
}

// The alias map becomes lines of Postfix lookup tables: "key value, value".
// A local part or address that holds white space, a line break, a comma or
// a map's own syntax would end its line early or add entries of its own.
// Local parts: the RFC 5322 atom characters and dots; domains: letters,
// digits, hyphens and dots (the stored ASCII form).
bool smtpSafeLocalPart(const std::string& local)
{
    if (local.empty() || local.size() > 64)
        return false;
    for (unsigned char c : local) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

bool smtpSafeDomain(const std::string& domain)
{
    if (domain.empty() || domain.size() > 255)
        return false;
    for (unsigned char c : domain) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool smtpSafeAddress(const std::string& address)
{
    const size_t at = address.rfind('@');
    if (at == std::string::npos)
        return false;
    return smtpSafeLocalPart(address.substr(0, at)) && smtpSafeDomain(address.substr(at + 1));
}

void smtpSkipEntry(const char* what, const std::string& value)
{
    // The text is whatever a row holds: cut, and without the line breaks
    // that would forge log lines.
    std::string shown = value.substr(0, 64);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    Log::logf(Log::WARNING, 0, nullptr, 0, "Alias map: %s '%s' left out (not a plain address)", what, shown.c_str());
}

} // namespace

nlohmann::json SmtpServer::configureBody() const
{
    nlohmann::json body = {{"server", _name}, {"revision", _configVersion}};
    if (!_hostname.empty())
        body["hostname"] = _hostname;
    if (_tlsEnabled && _tlsCertificate) {
        unsigned mode = 1;
        if (_tlsSmtps)
            mode += 2;
        if (_tlsForce)
            mode += 4;
        if (_tlsCiphers == "strong")
            mode += 8;
        body["ssl"] = true;
        body["ssl_key"] = _tlsCertificate->getKey();
        body["ssl_crt"] = _tlsCertificate->getCert();
        body["ssl_ca"] = smtpChainText(*_tlsCertificate);
        body["sslmode"] = mode;
    }
    if (_inboundMode == "selected")
        body["ips"] = _inboundAddresses;
    else if (_inboundMode == "allv4")
        body["ips"] = 1;
    else if (_inboundMode == "allv6")
        body["ips"] = 2;
    else
        body["ips"] = 0;
    if (_outboundV4 != "default")
        body["out_ipv4"] = _outboundV4;
    if (_outboundV6 == "disabled")
        body["out_ipv6"] = "";
    else if (_outboundV6 != "default")
        body["out_ipv6"] = _outboundV6;
    body["hideIp"] = _hideSenderIp;
    body["msgsize"] = _maxSize;
    const std::vector<MailFilter>& filters = mailFilters();
    for (size_t i = 0; i < filters.size(); ++i)
        body[filters[i].sent] = _filters[i].enabled;
    if (_denylistsEnabled && !_denylists.empty())
        body["dnsbl"] = _denylists;
    if (_allowlistsEnabled && !_allowlists.empty())
        body["dnswl"] = _allowlists;
    body["subaddr"] = _allowSuffixExtension;
    body["bccIn"] = _allowArchivingInbound;
    body["bccOut"] = _allowArchivingOutbound;
    return body;
}

bool SmtpServer::updateConfig(DB::Connection& db, unsigned taskId)
{
    if (_clientVersion == _configVersion) {
        ServiceRoles::updateStatus(db, "MAILSERVERS", "MS", kStatusApplied, "Configuration ok.", _id);
        return false;
    }
    if (!_managed) {
        ServiceRoles::updateStatus(db, "MAILSERVERS", "MS", kStatusApplied, "Server not managed", _id);
        return false;
    }
    QvcpPacket packet("QV.smtp.configure", configureBody(), 1);
    packet.setTaskId(taskId);
    AgentOutbox::send(_server, packet);
    return true;
}

void SmtpServer::updateTls(DB::Connection& db, const TlsCert& certificate)
{
    struct Target {
        uint64_t serverId;
        std::string name;
    };
    std::vector<Target> targets;
    {
        auto st = db.prepare("SELECT MS_ID, MS_SERVERID, MS_NAME FROM MAILSERVERS WHERE MS_SSLCERT=:1 AND MS_MANAGED=1 "
                             "AND MS_SSLMODE > 0");
        const uint64_t certificateId = certificate.getId();
        st->bindUInt64(&certificateId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            targets.push_back({row->uint64("MS_SERVERID"), smtpConfigColumn(row, "MS_NAME")});
    }
    // The certificate alone: an agent runs one SMTP service, the one whose
    // files it replaces.
    nlohmann::json body = {{"ssl_key", certificate.getKey()}, {"ssl_crt", certificate.getCert()}};
    const std::string chain = smtpChainText(certificate);
    if (!chain.empty())
        body["ssl_ca"] = chain;
    for (const Target& t : targets) {
        try {
            AgentOutbox::send(*Server::get(db, static_cast<unsigned long>(t.serverId), "en"),
                QvcpPacket("QV.smtp.updateSSL", body, 1));
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Can't update TLS certificate on SMTP server: %s", e.what());
        }
    }
    if (targets.empty())
        return;
    // A renewed certificate has a new key more often than not: its TLSA
    // record changes with it, or DANE senders would refuse the server.
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    if (Dane::sync(db))
        DnsLog::updateAfterCommit(ContractSends::of(tx, db), 0);
    tx.commit();
}

nlohmann::json SmtpServer::aliasMap(DB::Connection& db) const
{
    nlohmann::json body = nlohmann::json::object();
    std::vector<uint64_t> subdomains;
    {
        auto st = db.prepare(
            "SELECT DISTINCT MB_SUBDOMAINID FROM MAILBOXES, SUBDOMAINS, DOMAINS WHERE MB_STATUS <> 4 AND "
            "MB_MAILSERVERID=:1 AND MB_UPDATETS >= '2025-08-01' AND MB_SUBDOMAINID=SD_ID AND SD_DOMAINID=D_ID "
            "ORDER BY D_NAME, SD_HOST");
        st->bindUInt64(&_id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            subdomains.push_back(row->uint64("MB_SUBDOMAINID"));
    }
    for (uint64_t subdomain : subdomains) {
        std::string domain;
        nlohmann::json group = nlohmann::json::object();
        {
            auto st = db.prepare(
                "SELECT MA_NAME, MB_NAME, MB_DOMAIN FROM MAILBOXES, MAILALIASES WHERE MB_SUBDOMAINID=:1 AND MB_STATUS "
                "<> 4 AND MB_ID=MA_MAILBOXID AND MA_DELETE=0 ORDER BY MA_NAME");
            st->bindUInt64(&subdomain);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                if (row->isNull("MB_NAME") || row->isNull("MB_DOMAIN"))
                    continue;
                const std::string alias = smtpConfigColumn(row, "MA_NAME");
                const std::string target =
                    std::string(row->string("MB_NAME")) + "@" + row->string("MB_DOMAIN");
                if (!smtpSafeLocalPart(alias)) {
                    smtpSkipEntry("alias", alias);
                    continue;
                }
                if (!smtpSafeAddress(target)) {
                    smtpSkipEntry("address", target);
                    continue;
                }
                if (domain.empty())
                    domain = row->string("MB_DOMAIN");
                group[alias] = nlohmann::json::array({target});
            }
        }
        {
            auto st = db.prepare(
                "SELECT MB_NAME, MB_DOMAIN, MB_TYPE, MB_FORWARD_SRS, MF_ADDRESS FROM MAILBOXES LEFT JOIN MAILFORWARDS "
                "ON "
                "(MB_FORWARD=1 AND MB_ID=MF_MAILBOXID AND MF_DELETE=0) WHERE MB_SUBDOMAINID=:1 AND MB_STATUS <> 4 "
                "ORDER BY MB_NAME, MF_ADDRESS");
            st->bindUInt64(&subdomain);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                if (row->isNull("MB_NAME") || row->isNull("MB_DOMAIN"))
                    continue;
                const uint32_t type = row->uint32("MB_TYPE");
                const bool hasForward = !row->isNull("MF_ADDRESS");
                if (type == 0 && !hasForward)
                    continue;
                const std::string name = row->string("MB_NAME");
                if (!smtpSafeLocalPart(name)) {
                    smtpSkipEntry("mailbox", name);
                    continue;
                }
                if (domain.empty())
                    domain = row->string("MB_DOMAIN");
                std::string forward;
                if (hasForward) {
                    forward = row->string("MF_ADDRESS");
                    if (!smtpSafeAddress(forward.rfind("srs=", 0) == 0 ? forward.substr(4) : forward)) {
                        smtpSkipEntry("forward", forward);
                        forward.clear();
                        if (type == 0)
                            continue;
                    }
                }
                nlohmann::json& targets = group[name];
                if (!targets.is_array())
                    targets = nlohmann::json::array();
                if (type == 1)
                    targets.push_back(name + "@" + domain);
                if (!forward.empty()) {
                    if (row->uint32("MB_FORWARD_SRS") == 1 && forward.rfind("srs=", 0) != 0)
                        forward = "srs=" + forward;
                    targets.push_back(forward);
                }
            }
        }
        if (!group.empty() && !domain.empty()) {
            if (!smtpSafeDomain(domain)) {
                smtpSkipEntry("domain", domain);
                continue;
            }
            body[domain] = std::move(group);
        }
    }
    return body;
}

void SmtpServer::fixAliases(DB::Connection& db)
{
    nlohmann::json body = aliasMap(db);
    if (body.empty())
        return;
    try {
        AgentOutbox::send(_server, QvcpPacket("QV.smtp.fixAliases", body, 1));
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while sending alias list: %s", e.what());
    }
}

void SmtpServer::handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    ServiceRoles::handleConfigureStatus("MAILSERVERS", "MS", kStatusApplied, kStatusRefused, request, answer);
}

} // namespace Objects
