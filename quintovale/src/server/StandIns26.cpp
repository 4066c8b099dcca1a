#include "server/StandIns26.h"

#include <mutex>

namespace standin26 {

namespace {

std::mutex gMailMtx;
std::vector<RecordedMail> gMails;

} // namespace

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
