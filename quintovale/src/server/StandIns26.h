#pragma once
// Least forms of services the browser sessions and the login call into whose
// own subsystems are not here yet: each is replaced when its subsystem
// lands.
//
// - mailboxCheckPassword: the mailbox password check; answers false.
// - sendNewDeviceMail: the notice of a login with a new device; recorded in
//   a list instead of sent.
// - webTermDisconnected: tells the web terminal that a browser connection
//   closed; there is no web terminal yet, so nothing to tell.

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class HttpRequest;

namespace standin26 {

bool mailboxCheckPassword(const std::string& password, const std::string& stored, bool allowPlain);

struct RecordedMail {
    uint32_t userId;
    std::string subject;
    std::string body;
    std::string ip;
};
void sendNewDeviceMail(DB::Connection& db, uint32_t userId, const std::string& language, const std::string& subject,
                       const std::string& body, const std::string& ip);
// The mails recorded so far (taken out of the list).
std::vector<RecordedMail> takeRecordedMails();

void webTermDisconnected(HttpRequest& request);

} // namespace standin26
