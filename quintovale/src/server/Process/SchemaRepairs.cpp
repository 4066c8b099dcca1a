/*
 * Builds the set of callbacks through which the schema upgrade reaches the object classes; no
 * database work happens here, as each callback uses the connection it is given when called.
 */
#include "server/Process/SchemaRepairs.h"

#include "server/Dns/Dkim.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsAccount.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/HostNames.h"

#include <exception>

UpgradeDb::Repairs schemaRepairs()
{
    UpgradeDb::Repairs repairs;
    repairs.mailDomainHost = [](DB::Connection& db, uint32_t customer, const std::string& mailDomain) {
        // Of the pair of ids looked up, only the second goes back to the caller.
        return Objects::HostNames::getIdsByName(db, customer, mailDomain, "en", false, 0).second;
    };
    repairs.dkimRecords = [](DB::Connection& db, uint64_t serverId,
                              const std::vector<std::pair<uint64_t, uint64_t>>& hosts) {
        // Outside the try below: an exception from these two lines ends the whole callback, with
        // no list returned.
        Objects::Server::Ptr server = Objects::Server::get(db, static_cast<unsigned long>(serverId), "en");
        const Objects::SmtpServer mail(*server, db, "en");
        std::vector<uint64_t> failed;
        for (const auto& [zoneId, hostId] : hosts) {
            // Caught per host: if the second of three pairs throws, the third is still tried and
            // the result holds just the second's hostId.
            try {
                const Objects::Domain zone(db, zoneId, "en");
                const Objects::Subdomain host(db, zone, hostId, "en");
                Dkim::enable(db, host, mail);
            } catch (const std::exception&) {
                failed.push_back(hostId);
            }
        }
        return failed;
    };
    repairs.cronMail = [](DB::Connection& db) { Objects::Cron::migrateCronjobEmail(db); };
    repairs.tlsAccountReset = [](DB::Connection& db) { Objects::TlsAccount::resetOldMigration(db); };
    return repairs;
}
