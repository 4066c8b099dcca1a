#include "server/Objects/Mail/ImapServer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <memory>

namespace Objects {

ImapServer::ImapServer(DB::Connection& db, uint64_t serverId, const std::string& language)
{
    std::unique_ptr<DB::Statement> st(db.prepare(
        "SELECT PI_ID, PI_HOSTNAME, PI_SSLCERT, PI_SSLMODE, PI_CFG_NOCRAM, SRV_HOSTNAME FROM POP3IMAPSERVERS LEFT JOIN "
        "SERVERS ON SRV_ID=PI_SERVERID WHERE PI_SERVERID=:1 ORDER BY PI_ID"));
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Mailserver", serverId);
    _id = row->uint64("PI_ID");
    const char* own = row->isNull("PI_HOSTNAME") ? nullptr : row->string("PI_HOSTNAME");
    const char* host = row->isNull("SRV_HOSTNAME") ? nullptr : row->string("SRV_HOSTNAME");
    _serverName = own && *own ? own : host ? host : "";
    _certId = row->isNull("PI_SSLCERT") ? 0 : row->uint64("PI_SSLCERT");
    _sslMode = row->uint32("PI_SSLMODE");
    _noCram = row->uint32("PI_CFG_NOCRAM") != 0;
}

} // namespace Objects
