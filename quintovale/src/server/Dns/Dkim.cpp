/*
 * Derives a host's DKIM record and its agent message from one Dkim::Host, a copy of what is needed
 * of the host and its zone. The overloads that take a Subdomain build that copy with Host::of()
 * and pass it to the overload that does the work. enable() computes the public text from the
 * private key and writes it under the name recordHost() has checked, disable() removes that name,
 * and updateConfig() offers configBody() to the mail server's agent. Publishing and informing the
 * agent are separate calls.
 */
#include "server/Dns/Dkim.h"

#include "common/RrTypes.h"
#include "server/Dns/DnsLog.h"
#include "server/Dns/ReservedName.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace {

// A DNS name as far as it may enter a record host: labels of 1 to 63 bytes
// of letters, digits, "-" and "_". Anything else would not fit the wire form
// or would carry zone-file syntax to the name server.
bool dkimNameOk(const std::string& name)
{
    if (name.size() > 253)
        return false;
    size_t label = 0;
    for (unsigned char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
        if (++label > 63)
            return false;
    }
    // False for an empty name and for one that ends in a dot, as both leave label at 0.
    return label > 0;
}

std::string fullHostName(const Dkim::Host& host)
{
    return host.host.empty() ? host.zoneName : host.host + "." + host.zoneName;
}

} // namespace

Dkim::Host Dkim::Host::of(const Objects::Subdomain& subdomain)
{
    const Objects::Domain& zone = subdomain.getDomain();
    Host h;
    h.zoneId = zone.getId();
    h.zoneName = zone.getName();
    h.zoneNameIdn = zone.getNameIdn();
    h.templateId = zone.getTemplateId();
    h.host = subdomain.getHostPunycode();
    h.hostIdn = subdomain.getHost();
    h.dkim = subdomain.getDkim();
    h.test = subdomain.getDkimTest();
    h.selector = subdomain.getDkimSelector();
    h.key = subdomain.getDkimKey();
    return h;
}

std::string Dkim::recordHost(const std::string& selector, const std::string& host)
{
    // An empty host is allowed and means the zone apex; an empty selector is refused.
    if (!dkimNameOk(selector) || (!host.empty() && !dkimNameOk(host)))
        throw std::runtime_error("Invalid DKIM record name");
    std::string name = selector + "._domainkey";
    if (!host.empty())
        name += "." + host;
    // Both parts can be valid and the whole still too long: "mail" (4), "._domainkey" (11), a dot
    // and a host of 240 bytes make 256.
    if (name.size() > 253)
        throw std::runtime_error("Invalid DKIM record name");
    return name;
}

std::string Dkim::recordText(const TlsKey& key, bool test)
{
    std::string text = "v=DKIM1";
    text += key.getType() == TlsKey::RSA ? "; k=rsa" : "; k=ec";
    // "t=y" tells receivers that the domain is only testing DKIM.
    if (test)
        text += "; t=y";
    text += "; p=" + Base64::encode(key.derPublicSpki());
    return text;
}

namespace {

// What keys made ahead are filed under: a key has no secret of its own.
const char* const kKeyAhead = "dkim";

// The argument is not used: the maker's signature has it, but a key is made from nothing.
std::string makeKey(const std::string&)
{
    return TlsKeyRsa(static_cast<unsigned short>(2048)).pem();
}

} // namespace

std::string Dkim::newKey()
{
    // Must name the same maker and tag as keyAhead(), or the key made ahead would not be the one
    // taken.
    return Objects::HashedAhead::take(&makeKey, kKeyAhead);
}

std::unique_ptr<Objects::HashedAhead> Dkim::keyAhead(const nlohmann::json& host, HostIs which)
{
    // Each member is tested with contains() before it is read, because operator[] on a const
    // object requires the key to exist.
    const nlohmann::json* mail = host.is_object() && host.contains("mail") ? &host["mail"] : nullptr;
    if (!mail || !mail->is_object())
        return nullptr;
    // Only the JSON boolean counts: 1 or "true" does not ask for a key. For a new host,
    // {"enabled": true} may get one by default, while {"enabled": true, "dkim": false} gets none.
    const bool asked = mail->contains("dkim") && (*mail)["dkim"] == true;
    // The save's default: a new host with mail on that says nothing of DKIM.
    const bool byDefault = which == HostIs::New && !mail->contains("dkim") && mail->contains("enabled") &&
                           (*mail)["enabled"] == true && QvDefaults::getUInt32("mail.dkim.default", "1") != 0;
    if (!asked && !byDefault)
        return nullptr;
    return std::make_unique<Objects::HashedAhead>(&makeKey, kKeyAhead);
}

bool Dkim::enable(DB::Connection& conn, const Objects::Subdomain& subdomain, const Objects::SmtpServer& mailServer)
{
    return enable(conn, Host::of(subdomain), mailServer.dkimOffered());
}

bool Dkim::enable(DB::Connection& conn, const Host& h, bool signingEnabled)
{
    // Comes before any check of name or key, so a host that cannot sign may have an empty key
    // without causing an error.
    if (!signingEnabled || h.templateId == 0)
        return false;
    const std::string host = recordHost(h.selector, h.host);
    // The Unicode form is only shown; the ASCII form is what was checked.
    const std::string hostIdn = h.hostIdn.empty() ? h.selector + "._domainkey" : h.selector + "._domainkey." + h.hostIdn;
    std::string text;
    {
        // The parsed private key lives only in this block and is gone before the database work
        // begins. A bad key throws here, with nothing written yet.
        std::unique_ptr<TlsKey> key = TlsKey::loadString(h.key.data(), h.key.size(), nullptr);
        text = recordText(*key, h.test);
    }
    const ReservedName::Found found = ReservedName::lookUp(conn, h.zoneId, host, RR_TXT);
    if (!found.found) {
        const uint64_t hostId = ReservedName::addHost(conn, h.zoneId, host, hostIdn);
        ReservedName::addRecord(conn, h.zoneId, host, RR_TXT, text);
        DnsLog::subdomainUpdate(conn, hostId, uint32_t(RR_TXT));
        return true;
    }
    if (!found.internal) {
        Log::logf(Log::INFO, 0, nullptr, 0, "DKIM: another TXT RR already exists for this domain (SD_ID=%lu)",
                  static_cast<unsigned long>(found.hostId));
        return false;
    }
    // The same text means no write and no journal entry, so saving a host again does not push its
    // zone.
    if (found.recordId != 0 && found.data == text)
        return false;
    Log::logf(Log::INFO, 0, nullptr, 0, "Updating DKIM record '%s.%.255s'", host.c_str(), h.zoneNameIdn.c_str());
    // An internal name whose record went missing gets it back: the name is
    // reserved for that record, and journalling the host without it would
    // publish nothing while the caller is told the key is out.
    if (found.recordId == 0) {
        ReservedName::addRecord(conn, h.zoneId, host, RR_TXT, text);
    } else {
        auto s = conn.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1, DD_STATUS=2 WHERE DD_ID=:2");
        s->bindString(text.c_str());
        s->bindUInt64(&found.recordId);
        s->execute();
    }
    DnsLog::subdomainUpdate(conn, found.hostId, uint32_t(RR_TXT));
    return true;
}

bool Dkim::disable(DB::Connection& conn, const Objects::Subdomain& subdomain, std::string selector)
{
    return disable(conn, Host::of(subdomain), std::move(selector));
}

bool Dkim::disable(DB::Connection& conn, const Host& h, std::string selector)
{
    // A selector given by the caller reaches a record that h.selector no longer names.
    if (selector.empty())
        selector = h.selector;
    return ReservedName::remove(conn, h.zoneId, recordHost(selector, h.host), RR_TXT);
}

nlohmann::json Dkim::configBody(const Host& h)
{
    const std::string domain = fullHostName(h);
    if (!dkimNameOk(domain))
        throw std::runtime_error("Invalid DKIM domain name");
    nlohmann::json body = {{"domain", domain}, {"dkim", h.dkim}};
    if (h.dkim) {
        // Called only for its exception: it checks the selector before it goes to the agent. With
        // dkim false the body carries neither selector nor key.
        recordHost(h.selector, std::string());
        body["selector"] = h.selector;
        body["key"] = h.key;
    }
    return body;
}

bool Dkim::updateConfig(const Objects::Subdomain& subdomain, Objects::Server& mailServer)
{
    return updateConfig(Host::of(subdomain), mailServer);
}

bool Dkim::updateConfig(const Host& h, Objects::Server& mailServer)
{
    // Tested before configBody() runs, so without a connection the key is not copied into a
    // message and an invalid name does not throw.
    if (!mailServer.isConnected())
        return false;
    return Objects::AgentOutbox::offer(mailServer, QvcpPacket("QV.dkim.update", configBody(h), 1));
}
