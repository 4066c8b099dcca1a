#include "server/Objects/Tls/TlsLog.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"

#include <memory>
#include <stdexcept>

namespace Objects {

std::vector<FormRules> TlsCertLog::noRules;

TlsCertLog::TlsCertLog(unsigned long certId, const std::string& message)
    : DbObject<TlsCertLog>(noRules, "en"), _certId(certId), _message(message)
{
}

TlsCertLog::TlsCertLog(DB::Row* row) : DbObject<TlsCertLog>(noRules, "en")
{
    load(row);
}

void TlsCertLog::load(DB::Row* row)
{
    _id = row->uint64("TL_ID");
    _certId = row->uint64("TL_CERTID");
    _timestamp = Date(row->datetime("TL_TIMESTAMP"));
    const char* msg = row->string("TL_MSG");
    _message = msg ? msg : "";
}

void TlsCertLog::save(DB::Connection& conn)
{
    if (_id != 0)
        throw std::runtime_error("TlsCertLog can't be updated!");
    throwOnError();
    SqlFactory f;
    updateEntry(f, ENTRY_ALL);
    f.add("TL_CERTID", static_cast<unsigned long>(_certId));
    f.add("TL_TIMESTAMP", _timestamp);
    f.add("TL_MSG", _message);
    auto st = f.getInsertStmt(conn, "TLSLOG");
    st->execute();
    _id = conn.lastInsertId();
}

TlsCertLog::operator nlohmann::json() const
{
    return {{"timestamp", _timestamp.toIso8601()}, {"msg", _message}};
}

void TlsCertLog::write(DB::Connection& conn, unsigned long certId, const std::string& message)
{
    TlsCertLog entry(certId, message);
    entry.save(conn);
}

std::list<TlsCertLog> TlsCertLog::getList(DB::Connection& conn, unsigned long certId)
{
    const uint64_t id = certId;
    auto st = conn.prepare("SELECT * FROM TLSLOG WHERE TL_CERTID=:1 ORDER BY TL_TIMESTAMP");
    st->bindUInt64(&id);
    st->execute();
    std::list<TlsCertLog> out;
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row);
    return out;
}

} // namespace Objects
