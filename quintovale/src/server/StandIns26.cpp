#include "server/StandIns26.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace standin26 {

namespace {

std::mutex gMailMtx;
std::vector<RecordedMail> gMails;

std::string column(const DB::Row& row, const std::string& prefix, const char* name)
{
    const std::string full = prefix + name;
    const char* v = row.string(full.c_str());
    return v ? v : "";
}

} // namespace

std::string contactFullName(const DB::Row& row, const std::string& prefix, const std::string& /*language*/)
{
    const std::string company = column(row, prefix, "CON_COMPANY");
    const std::string type = column(row, prefix, "CON_TYPE");
    std::string name;
    for (const char* part : {"CON_TITLE", "CON_FIRSTNAME", "CON_LASTNAME"}) {
        std::string v = column(row, prefix, part);
        if (v.empty())
            continue;
        if (!name.empty())
            name += ' ';
        name += v;
    }
    if (type == "1" || name.empty())
        return company.empty() ? name : company;
    return name;
}

uint32_t timeZoneId(DB::Connection& db, const std::string& name, const std::string& language)
{
    std::unique_ptr<DB::Statement> s(db.prepare("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME=:1"));
    s->bindString(name.c_str());
    s->execute();
    if (DB::Row* row = s->fetchRow())
        return row->uint32("TZ_ID");
    throw basic_Object::InputException(
        nlohmann::json{{"timezone", I18n::gettext(language, "Invalid time zone")}});
}

uint32_t webauthnValidatePasskey(DB::Connection&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&, std::string*,
                                 const std::string&)
{
    return 0;
}

bool webauthnValidate(DB::Connection&, const std::string&, uint32_t, const std::string&, const std::string&,
                      const std::string&, const std::string&)
{
    return false;
}

nlohmann::json webauthnAuthDetails(DB::Connection&, const std::string&, uint32_t)
{
    return nlohmann::json::object();
}

bool mailboxCheckPassword(const std::string&, const std::string&, bool)
{
    return false;
}

void sendNewDeviceMail(DB::Connection&, uint32_t userId, const std::string&, const std::string& subject,
                       const std::string& body, const std::string& ip)
{
    std::lock_guard<std::mutex> lock(gMailMtx);
    gMails.push_back({userId, subject, body, ip});
}

std::vector<RecordedMail> takeRecordedMails()
{
    std::lock_guard<std::mutex> lock(gMailMtx);
    std::vector<RecordedMail> out;
    out.swap(gMails);
    return out;
}

void webTermDisconnected(HttpRequest&) {}

} // namespace standin26
