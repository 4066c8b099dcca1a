#pragma once
// DKIM of a mail-enabled host: the public half of its key published as the
// TXT record "<selector>._domainkey[.<host>]" of its zone, with an internal
// host row (SD_INTERNAL 1) that reserves the name, and the selector and key
// sent to the agent of its mail server ("QV.dkim.update"). A host of the
// same name that a user made is never touched.
//
// Record changes are journalled (DnsLog) as the last step; all writes belong
// to the caller's transaction and pushing the journal is left to the caller.
// The private key goes to the mail server's agent and nowhere else: it is
// never logged and never part of a record. No state, no lock: the caller's
// worker and connection.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace DB {
class Connection;
}
class TlsKey;

namespace Objects {
class HashedAhead;
class Server;
class SmtpServer;
class Subdomain;
} // namespace Objects

class Dkim {
public:
    // What these functions read of a host and its zone.
    struct Host {
        uint64_t zoneId = 0;
        std::string zoneName, zoneNameIdn; // ASCII and Unicode forms
        uint64_t templateId = 0;           // 0: the zone is not served by the panel
        std::string host, hostIdn;         // empty at the zone apex
        bool dkim = false, test = false;
        std::string selector = "mail";
        std::string key; // PEM text of the private key

        static Host of(const Objects::Subdomain& subdomain);
    };

    // Creates the record or refreshes its text when the mail server signs
    // with DKIM and the zone has a DNS template; true when a record was
    // written. A key text that is no key throws the TLS library's error.
    static bool enable(DB::Connection& conn, const Objects::Subdomain& subdomain,
                       const Objects::SmtpServer& mailServer);
    static bool enable(DB::Connection& conn, const Host& host, bool signingEnabled);
    // Removes the internal name of that selector (empty: the host's current
    // one) with its record; true when it was removed.
    static bool disable(DB::Connection& conn, const Objects::Subdomain& subdomain, std::string selector);
    static bool disable(DB::Connection& conn, const Host& host, std::string selector);
    // Hands "QV.dkim.update" to the mail server's agent; false when that
    // server has no agent connection.
    static bool updateConfig(const Objects::Subdomain& subdomain, Objects::Server& mailServer);
    static bool updateConfig(const Host& host, Objects::Server& mailServer);

    // The body of "QV.dkim.update": {domain, dkim[, selector, key]}.
    static nlohmann::json configBody(const Host& host);
    // "v=DKIM1; k=rsa|ec[; t=y]; p=<Base64 of the DER SubjectPublicKeyInfo>".
    static std::string recordText(const TlsKey& key, bool test);
    // selector + "._domainkey" [+ "." + host]. std::runtime_error "Invalid
    // DKIM record name" for a selector or host that is no DNS name (a label
    // of more than 63 bytes, a blank, a line feed, zone-file syntax).
    static std::string recordHost(const std::string& selector, const std::string& host);
    // A new DKIM key (RSA, 2048 bits) as PEM text: the one made ahead on
    // this thread, else made now. An RSA key takes tens of milliseconds, and
    // a host's save makes it inside its write transaction: a handler that
    // may give a host its first key makes it before it takes a connection,
    //     const auto key = Dkim::keyAhead(host);
    static std::string newKey();
    // Whether the body is of a host the save makes now: a new host with mail
    // and no word on DKIM signs by default (mail.dkim.default), and so needs
    // a key as much as one whose body asks.
    enum class HostIs { Stored, New };
    // A key made now for the next newKey() on this thread, when the host's
    // body asks for signing (mail.dkim true) or, for a new host, may sign by
    // default; none otherwise. Held by the object returned. The default
    // also depends on the zone and the mail server, read later: a key made
    // for a host that then does not sign is wiped unused, which costs one
    // key's making and holds nothing back.
    static std::unique_ptr<Objects::HashedAhead> keyAhead(const nlohmann::json& host, HostIs which = HostIs::Stored);
};
