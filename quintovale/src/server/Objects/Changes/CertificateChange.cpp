#include "server/Objects/Changes/CertificateChange.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Tls/CertificateHooks.h"
#include "server/Objects/Tls/TlsCert.h"

#include "libtessel/DB/DB.h"

#include <cstdint>
#include <vector>

namespace Objects {

void CertificateChange::deploy(DB::Connection& db)
{
    if (_cert.getStatus() != TlsCert::STATUS_ISSUED)
        return;
    uint64_t certId = _cert.getId();
    std::vector<uint64_t> contracts;
    {
        auto s = db.prepare("SELECT DISTINCT D_CONTRACTID FROM SUBDOMAINS, DOMAINS WHERE SD_SSL_CERTID=:1 AND "
                            "SD_SSL_WEBCONFIG IS NOT NULL AND SD_DOMAINID=D_ID AND D_ENABLED=1");
        s->bindUInt64(&certId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (!row->isNull("D_CONTRACTID"))
                contracts.push_back(row->uint64("D_CONTRACTID"));
    }
    for (uint64_t contract : contracts) {
        auto s =
            db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1");
        s->bindUInt64(&contract);
        s->execute();
    }
    for (uint64_t contract : contracts)
        Account::checkPendingOperations(db, 0, contract, 0, 0);
    FtpServer::updateTls(db, _cert);
    ImapServer::updateTls(db, _cert);
    SmtpServer::updateTls(db, _cert);
    TlsCert::announceChange(certId);
}

void CertificateChange::install()
{
    CertificateHooks::install({[](DB::Connection& db, TlsCert& cert) { CertificateChange(cert).deploy(db); }});
}

} // namespace Objects
