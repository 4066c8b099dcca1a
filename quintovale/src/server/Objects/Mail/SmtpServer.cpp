#include "server/Objects/Mail/SmtpServer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <memory>

namespace Objects {

SmtpServer::SmtpServer(DB::Connection& db, uint64_t serverId, const std::string& language)
{
    std::unique_ptr<DB::Statement> st(db.prepare(
        "SELECT MS_ID, MS_HOSTNAME, MS_SSLCERT, MS_SSLMODE, MS_CFG_DISCOVERY, SRV_HOSTNAME FROM MAILSERVERS LEFT JOIN "
        "SERVERS ON SRV_ID=MS_SERVERID WHERE MS_SERVERID=:1 ORDER BY MS_ID"));
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Mailserver", serverId);
    _id = row->uint64("MS_ID");
    const char* own = row->isNull("MS_HOSTNAME") ? nullptr : row->string("MS_HOSTNAME");
    const char* host = row->isNull("SRV_HOSTNAME") ? nullptr : row->string("SRV_HOSTNAME");
    _serverName = own && *own ? own : host ? host : "";
    _certId = row->isNull("MS_SSLCERT") ? 0 : row->uint64("MS_SSLCERT");
    _sslMode = row->uint32("MS_SSLMODE");
    _discovery = row->uint32("MS_CFG_DISCOVERY") != 0;
}

} // namespace Objects
