#pragma once
// What mail clients and mailbox owners reach without a panel login: the
// clients' automatic configuration (the autoconfig and Autodiscover
// documents, the configuration profile for Apple devices), the mailbox
// owner's own settings, and the password form. Each handler runs on a
// worker of the server job queue with a pooled database connection.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class HttpRequest;

namespace App {

// The address pattern of every mail endpoint: at most 200 characters,
// case-insensitive.
extern const char* const kMailAddressPattern;

class EmailAutodiscover {
public:
    EmailAutodiscover() = delete;

    // What both documents describe, from one lookup.
    struct config {
        std::string smtpHost;
        bool smtpTls = false;
        bool smtpSsl = false;
        std::string incomingHost;
        bool incomingTls = false;
        bool incomingSsl = false;
        bool clearTextPasswords = false;
        std::string mode;
        uint64_t mailServerId = 0;
        std::string domain;
    };

    // False when the address may not be configured automatically; the
    // mailbox loader's NotFoundException when there is no such mailbox.
    static bool lookupEmailConfig(DB::Connection& db, const std::string& address, config* out,
                                  const std::string& language);
    // The documents of a lookup, as the two routes answer them.
    static std::string clientConfigXml(const config& c);
    static std::string autodiscoverXml(const config& c, const std::string& address);

    // GET /app/autodiscover?emailaddress=...
    static void get(HttpRequest& request);
    // POST /app/autodiscover with an Autodiscover request document.
    static void post(HttpRequest& request);
};

class MobileConfig {
public:
    MobileConfig() = delete;
    // The unsigned profile of an address; the UUIDs are fresh per call.
    static std::string profile(const std::string& address, const std::string& mode, const std::string& imapHost,
                               const std::string& smtpHost);
    // The file name of the Content-Disposition header, quoted.
    static std::string fileName(const std::string& address);
    // GET /app/mobileconfig/{addr}
    static void get(HttpRequest& request);
};

class MailboxMgmt {
public:
    MailboxMgmt() = delete;
    static void get(HttpRequest& request);
    static void edit(HttpRequest& request, nlohmann::json& body);
};

class MailPassword {
public:
    MailPassword() = delete;
    // POST /hosting/mailpwd: answers every outcome itself.
    static void post(HttpRequest& request);
};

} // namespace App
