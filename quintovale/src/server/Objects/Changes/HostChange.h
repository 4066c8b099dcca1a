#pragma once
// The work of one save or removal of a host that tells several services:
// the web server's checks and its certificate order, the mail server's
// DKIM columns, the dynamic-DNS login, the zone side in a served zone, the
// mailboxes and the certificate a removal takes along, and what the agents
// and name servers are sent after the COMMIT (the contract's web
// configuration, the DNS journal, DKIM, the mail domain, the mailboxes'
// and the certificates' pending work). The host's rows are its own
// (Objects/Hosts/).
//
// Used for one request or job on the worker that made the host, with that
// worker's connection; a save or removal joins the caller's transaction.
// The floors above call it directly; the records and services beneath
// reach the save through the hook install() fills
// (Objects/Hosts/HostHooks.h): Subdomain::save.

#include "server/Objects/Hosts/Subdomain.h"

#include <cstdint>
#include <memory>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Account;
class ContractSends;
class SmtpServer;
class TlsProduct;

class HostChange {
public:
    explicit HostChange(Subdomain& host)
        : _h(host)
    {
    }

    // Validates and stores the host; internal: a save the panel makes
    // itself (a record's host, an application's), not the customer's.
    void save(DB::Connection& db, UserInfo& user, bool internal);
    // Removes the host with its mailboxes (refused while it has some and
    // mailAction is MAIL_NONE), its certificate unless keepCerts or another
    // host presents it, and with updateDns its own DNS records.
    void remove(DB::Connection& db, UserInfo& user, Subdomain::MailAction mailAction, bool keepCerts,
                bool updateDns);
    // What the removal of hosts of the contract's zone sends after the
    // COMMIT of sends' transaction: the contract's configuration without
    // them, the journal (with withJournal; to every name server where the
    // zone has no template) and the mailboxes' pending work on its mail
    // server.
    static void sendHostsRemoved(ContractSends& sends, DB::Connection& db, const Account& account, bool withJournal,
                                 uint64_t templateId);

    // Fills the hook (Objects/Hosts/HostHooks.h); before the first request
    // or job runs.
    static void install();

private:
    // The two phases of save.
    // order: the product a certificate for the host is to be ordered
    // through, when the request names one that is usable and no order of
    // that name is running already.
    void checkWeb(DB::Connection& db, UserInfo& user, bool internal, const Account& account,
                  Subdomain::Columns& columns, std::unique_ptr<TlsProduct>& order);
    void checkDynDns(DB::Connection& db, const Account& account, bool served);
    // Whether the host's addresses come from its dynamic-DNS login: the
    // login this request carries, else the stored one.
    bool dynDnsInUse(DB::Connection& db, const Account& account) const;
    void write(DB::Connection& db, UserInfo& user, const Account& account, Subdomain::Columns& columns,
               uint64_t startId);
    // Whether this save keeps the www pair in step: the domain holds a
    // mode (loaded with the host) or the request sets one. A "www" host
    // made without one, by a record of that name or a plain request, is a
    // host of its own, whose settings never reach the bare host.
    bool wwwPairKept() const;
    // The certificate entry that the certificate jobs order: the host's
    // name, and its www partner's where the two are kept in step.
    void orderCertificate(DB::Connection& db, UserInfo& user, const Account& account, const TlsProduct& product);
    // The zone side of a saved host in a served zone: auto-configuration
    // names, SPF and the change journal.
    // The DKIM columns of a host whose mail is on: the switch, a key made
    // once, the selector; "DKIM not available." where the mail server
    // does not sign.
    void checkDkim(const std::string& language, const SmtpServer& mailService, Subdomain::Columns& columns);
    void writeZone(DB::Connection& db, const Subdomain::Columns& columns, uint64_t startId,
                   const SmtpServer* mailService);
    // What a save registers for after the COMMIT; created: the save made the row.
    void sendAfterCommit(ContractSends& sends, DB::Connection& db, const Account& account, bool created) const;
    // The mail server's list of domains that take no mail from outside.
    void sendMailDomain(ContractSends& sends) const;
    void sendDkim(ContractSends& sends, const Account& account) const;
    Subdomain& _h;
};

} // namespace Objects
