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

} // namespace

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
