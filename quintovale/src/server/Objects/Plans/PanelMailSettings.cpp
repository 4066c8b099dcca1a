#include "server/Objects/Plans/PanelMailSettings.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

PanelMailSettings::PanelMailSettings(DB::Connection& conn, uint64_t customerId, const std::string&)
{
    // Only the columns this form reads: the SMTP password stays in the
    // database.
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT RES_MAILSENDER, RES_MAILSENDERNAME, RES_MAILFOOTER FROM RESELLERS WHERE RES_CUSTOMERID=:1"));
    s->bindUInt64(&customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow()) {
        auto text = [row](const char* name) {
            const char* v = row->isNull(name) ? nullptr : row->string(name);
            return std::string(v ? v : "");
        };
        _senderAddress = text("RES_MAILSENDER");
        _senderName = text("RES_MAILSENDERNAME");
        _footer = text("RES_MAILFOOTER");
    }
}

} // namespace Objects
