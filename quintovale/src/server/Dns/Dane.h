#pragma once
// DANE for the panel's mail servers: the TLSA record "_25._tcp.<mail host>"
// (usage 3, selector 1, matching type 1: the SHA-256 of the served
// certificate's SubjectPublicKeyInfo) kept in the mail host's zone.
//
// The record is one of the panel's own names (ReservedName) and is made
// here rather than by the agent: the panel holds the certificate the mail
// server serves and knows which zones it signs, and a record in the zone's
// rows takes the one road every record takes to the name servers (journal,
// inline signing, transfer to the secondaries); a zone file written beside
// that road would be overwritten by the next push.
//
// A TLSA record only means something where a validating client can trust
// it: a zone the panel does not sign gets none, and a customer's own host
// of that name is never touched. All writes belong to the caller's
// transaction and pushing the journal is left to the caller. No state, no
// lock: the caller's worker and connection.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class TlsCert;

namespace Dane {

// "3 1 1 <64 lower-case hexadecimal digits>" for a certificate.
std::string recordData(const ::TlsCert& certificate);

// The record host in its zone for a mail host name ("_25._tcp" at the apex,
// else "_25._tcp.<labels before the zone>"); empty when the name is no DNS
// name of that zone.
std::string recordHost(const std::string& mailHost, const std::string& zone);

// Brings the TLSA records of all managed SMTP services in line with their
// host names, certificates, DANE switches and the zones' signing: records
// that are no longer wanted go, new ones come, a changed certificate
// changes its record. True when a record was written or removed (and
// journalled).
bool sync(DB::Connection& conn);

} // namespace Dane
