// Removing a host: its mailboxes, its certificate unless another host
// presents it, its own DNS records, and what the agents are sent after the
// COMMIT (the contract's web configuration without it, the journal, the
// signer's and the mail server's lists).

#include "server/Objects/Changes/HostChange.h"

#include "server/Objects/Hosts/Subdomain.h"

#include "server/Dns/Dkim.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Objects {

void HostChange::remove(DB::Connection& db, UserInfo& user, Subdomain::MailAction mailAction, bool keepCerts,
                        bool updateDns)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    uint64_t mailboxes = 0, cert = 0;
    {
        // The host's row first, held to the COMMIT, as a new address on it
        // holds it: the reads below then see every address on the host
        // (locking reads are of the latest rows), and none comes after
        // them.
        auto lock = db.prepare("SELECT SD_ID FROM SUBDOMAINS WHERE SD_ID=:1 FOR UPDATE");
        lock->bindUInt64(&_h._id);
        lock->execute();
        if (!lock->fetchRow())
            throw basic_Object::NotFoundException(user.getLanguage(), "Subdomain", _h._id);
    }
    {
        auto s =
            db.prepare("SELECT SD_ID, MAX(SD_SSL_CERTID) AS SD_SSL_CERTID, COUNT(MB_ID) AS MAILBOXCOUNT FROM DOMAINS "
                       "JOIN SUBDOMAINS ON (SD_DOMAINID=D_ID) LEFT JOIN MAILBOXES ON (SD_ID=MB_SUBDOMAINID AND "
                       "MB_TYPE=1) WHERE SD_ID=:1 GROUP BY SD_ID FOR UPDATE");
        s->bindUInt64(&_h._id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(user.getLanguage(), "Subdomain", _h._id);
        mailboxes = row->uint64("MAILBOXCOUNT");
        cert = row->isNull("SD_SSL_CERTID") ? 0 : row->uint64("SD_SSL_CERTID");
    }
    if (mailboxes > 0) {
        if (mailAction == Subdomain::MAIL_DELETE)
            Mailbox::deleteBy(db, 0, _h._id, 1, false);
        else if (mailAction == Subdomain::MAIL_PARK)
            Mailbox::deleteBy(db, 0, _h._id, 1, true);
        else if (mailAction == Subdomain::MAIL_NONE)
            throw basic_Object::InputException(
                I18n::gettext(user.getLanguage(), "Mailboxes exist on this subdomain, property 'mailAction' required!"));
    }
    Mailbox::deleteBy(db, 0, _h._id, 2, false);
    if (cert != 0 && !keepCerts) {
        auto s = db.prepare("SELECT COUNT(SD_ID) AS TLSCOUNT FROM SUBDOMAINS WHERE SD_SSL_CERTID=:1 AND SD_ID<>:2");
        s->bindUInt64(&cert);
        s->bindUInt64(&_h._id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("TLSCOUNT")) {
            Log::log(Log::ERR, 0, nullptr, 0, "Row/column for TLS usage count statement nullptr");
            throw basic_Object::NotAvailableException(I18n::gettext(_h.language, "Invalid database result"));
        }
        if (row->uint64("TLSCOUNT") > 0)
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Cert %lu still used -> keeping it", static_cast<unsigned long>(cert));
        else
            TlsCert(db, cert, "en").remove(db, user);
    }
    if (updateDns) {
        // The host's own records go with it, also where the panel does not
        // serve the zone: nothing else would ever remove them. The hosts
        // below keep theirs, on rows of their own.
        uint64_t domainId = _h._domain.getId();
        std::vector<std::string> names;
        {
            auto s = db.prepare("SELECT DD_ID FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2");
            s->bindUInt64(&domainId);
            s->bindString(_h._hostPunycode.c_str());
            s->execute();
            while (s->fetchRow())
                names.push_back(_h.fullName());
        }
        auto s = db.prepare("DELETE FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2");
        s->bindUInt64(&domainId);
        s->bindString(_h._hostPunycode.c_str());
        s->execute();
        for (const auto& name : names)
            DbLog::log(db, user, LogEvents::DNS_RR_DELETED, DbLog::LEVEL_INFO, "DNS RR removed", name);
        if (_h._domain.getTemplateId() != 0)
            DnsLog::subdomainDelete(db, domainId, _h._hostPunycode.c_str());
    }
    const Account& account = _h._domain.getAccount(db);
    ContractSends& sends = ContractSends::of(tx, db);
    sendHostsRemoved(sends, db, account, updateDns, _h._domain.getTemplateId());
    if (_h._mailRejectExternal) {
        _h._mailRejectExternal = false;
        sendMailDomain(sends);
    }
    if (_h._mailDkim && _h._mailserverId != 0) {
        // The signer stops signing for the name.
        _h._mailDkim = false;
        sendDkim(sends, account);
    }
    {
        auto s = db.prepare("DELETE FROM SUBDOMAINS WHERE SD_ID=:1");
        s->bindUInt64(&_h._id);
        s->execute();
    }
    const std::string data = _h._host.empty() ? _h._domain.getNameIdn() : _h._host + "." + _h._domain.getNameIdn();
    DbLog::log(db, user, LogEvents::SUBDOMAIN_DELETED, DbLog::LEVEL_INFO, "Subdomain deleted", data);
    tx.commit();
}

void HostChange::sendHostsRemoved(ContractSends& sends, DB::Connection& db, const Account& account, bool withJournal,
                                  uint64_t templateId)
{
    if (account.hasWebspace())
        WebServerDocument::sendAfterCommit(sends, db, account.getServerId(), account.getId());
    if (withJournal)
        DnsLog::updateAfterCommit(sends, templateId);
    if (account.hasMail())
        Mailbox::checkPendingAfterCommit(sends, account.getMailServerId(), 0);
}

void HostChange::sendDkim(ContractSends& sends, const Account& account) const
{
    // Taken now: the object is gone by the COMMIT.
    const Dkim::Host host = Dkim::Host::of(_h);
    sends.offer(ContractSends::Step::Dkim, std::to_string(_h._id), account.getMailServerId(),
                [host](Server& server, DB::Connection&) { Dkim::updateConfig(host, server); });
}

void HostChange::sendMailDomain(ContractSends& sends) const
{
    const nlohmann::json body = {{_h._mailEnabled && _h._mailRejectExternal ? "addNoExt" : "delNoExt", {_h.fullName()}}};
    sends.offer(ContractSends::Step::MailDomain, std::to_string(_h._id), _h._mailserverId,
                [body, id = _h._mailserverId](Server& server, DB::Connection& conn) mutable {
                    // Only to a mail service the panel manages, as the
                    // mailboxes go: the agent writes what it is sent into
                    // the host's Postfix, which it must leave alone until
                    // then.
                    auto st = conn.prepare(
                        "SELECT MS_ID FROM MAILSERVERS WHERE MS_SERVERID=:1 AND MS_MANAGED=1 AND MS_FOUND=1");
                    st->bindUInt64(&id);
                    st->execute();
                    if (!st->fetchRow())
                        return;
                    st.reset();
                    AgentOutbox::send(server, QvcpPacket("QV.mail.updateDomain", body, 1));
                });
}

} // namespace Objects
