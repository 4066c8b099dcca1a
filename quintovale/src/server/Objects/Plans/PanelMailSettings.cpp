/*
 * Fills the mail settings from one RESELLERS row; both constructors go through load, which turns
 * the numeric codes into the words that the getters return. A customer without a row keeps the
 * defaults of the member initialisers.
 */
#include "server/Objects/Plans/PanelMailSettings.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

namespace {

// NULL reads as empty text, so callers cannot tell an unset column from an empty one.
std::string settingsText(DB::Row* row, const char* name)
{
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return std::string(v ? v : "");
}

} // namespace

PanelMailSettings::PanelMailSettings(DB::Connection& conn, uint64_t customerId, const std::string&)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT * FROM RESELLERS WHERE RES_CUSTOMERID=:1"));
    s->bindUInt64(&customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        load(row);
}

PanelMailSettings::PanelMailSettings(DB::Row* row, const std::string&)
{
    load(row);
}

void PanelMailSettings::load(DB::Row* row)
{
    _senderAddress = settingsText(row, "RES_MAILSENDER");
    _senderName = settingsText(row, "RES_MAILSENDERNAME");
    _footer = settingsText(row, "RES_MAILFOOTER");
    // Only 1 selects SMTP; another value falls back to sendmail. The method must be set before the
    // password below, which depends on it.
    _method = row->uint32("RES_MAIL_METHOD") == 1 ? "smtp" : "sendmail";
    _smtpServer = settingsText(row, "RES_SMTP_HOST");
    _smtpPort = row->uint32("RES_SMTP_PORT");
    _smtpLogin = settingsText(row, "RES_SMTP_USER");
    if (_method == "smtp" && !row->isNull("RES_SMTP_PASSWORD"))
        _smtpPassword = Crypt::decrypt(settingsText(row, "RES_SMTP_PASSWORD"));
    switch (row->uint32("RES_SMTP_ENCRYPT")) {
    case 1:
        _smtpEncryption = "starttls";
        break;
    case 2:
        _smtpEncryption = "smtps";
        break;
    default:
        _smtpEncryption = "none";
    }
}

} // namespace Objects
