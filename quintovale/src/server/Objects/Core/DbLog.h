#pragma once
// The panel's event log (table LOG): one row per change a user makes and per
// login, written on the caller's connection so that a change and its row
// are committed or rolled back together.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

class DbLog {
public:
    // The module a row belongs to (the numbers of the rights' modules).
    enum ModuleId : uint32_t {
        MOD_PANEL = 1,
        MOD_HOSTING = 2,
        MOD_SERVER = 3,
        MOD_LINKS = 6,
    };
    enum Level : int32_t {
        LEVEL_INFO = 2,
    };
    // One kind of row: its module and its id within the module, stored as
    // they are (LOG_MODULEID, LOG_EVENTID; the event texts of the panel and
    // the browser are keyed by the two). Only LogEvents makes one, so a
    // module never goes out with another module's id.
    class Event {
    public:
        constexpr ModuleId module() const { return _module; }
        constexpr uint32_t id() const { return _id; }
        friend constexpr bool operator==(const Event&, const Event&) = default;

    private:
        friend struct LogEvents;
        constexpr Event(ModuleId module, uint32_t id) : _module(module), _id(id) {}

        ModuleId _module;
        uint32_t _id;
    };

    DbLog() = delete;

    // User ids of 0 are stored as NULL; the customer id always as given.
    static void log(DB::Connection& db, unsigned long customerId, unsigned long userId, unsigned long realUserId,
                    Event event, Level level, const char* message, const char* data);
    static void log(DB::Connection& db, unsigned long customerId, unsigned long userId, unsigned long realUserId,
                    Event event, Level level, const char* message, unsigned long data);
    // Who acted comes from the session; a mailbox login stores no user.
    static void log(DB::Connection& db, const UserInfo& user, Event event, Level level, const char* message,
                    const std::string& data);
    static void log(DB::Connection& db, const UserInfo& user, Event event, Level level, const char* message,
                    unsigned long data);
    // On the calling thread's pooled connection.
    static void log(const UserInfo& user, Event event, Level level, const char* message, const char* data);
    static void log(const UserInfo& user, Event event, Level level, const char* message, unsigned long data);
};

// The events by name. An id counts within its module, and two names share
// a pair where the rows always did.
struct LogEvents {
    // The panel: logins, users, customers, contacts
    static constexpr DbLog::Event LOGIN{DbLog::MOD_PANEL, 2};
    static constexpr DbLog::Event PASSWORD{DbLog::MOD_PANEL, 3};
    static constexpr DbLog::Event USER_ADDED{DbLog::MOD_PANEL, 6};
    static constexpr DbLog::Event USER_DELETED{DbLog::MOD_PANEL, 7};
    static constexpr DbLog::Event CUSTOMER_DELETED{DbLog::MOD_PANEL, 9};
    static constexpr DbLog::Event CUSTOMER_ADDED{DbLog::MOD_PANEL, 14};
    static constexpr DbLog::Event CONTACT_ADDED{DbLog::MOD_PANEL, 15};
    static constexpr DbLog::Event CONTACT_DELETED{DbLog::MOD_PANEL, 16};
    static constexpr DbLog::Event CONTACT_EDITED{DbLog::MOD_PANEL, 17};
    static constexpr DbLog::Event CUSTOMER_EDITED{DbLog::MOD_PANEL, 18};
    static constexpr DbLog::Event USER_EDITED{DbLog::MOD_PANEL, 19};
    static constexpr DbLog::Event NEWSFEED_ADDED{DbLog::MOD_PANEL, 20};
    static constexpr DbLog::Event NEWSFEED_DELETED{DbLog::MOD_PANEL, 21};
    static constexpr DbLog::Event NEWSFEED_EDITED{DbLog::MOD_PANEL, 22};
    static constexpr DbLog::Event TLS_CERT_ADDED{DbLog::MOD_PANEL, 31};
    static constexpr DbLog::Event TLS_CERT_EDITED{DbLog::MOD_PANEL, 32};
    // A mass mail queued for a caller's customers: sender and count.
    static constexpr DbLog::Event MASS_MAIL_SENT{DbLog::MOD_PANEL, 41};

    // Hosting: contracts and what they hold
    static constexpr DbLog::Event PLAN_ADDED{DbLog::MOD_HOSTING, 1};
    static constexpr DbLog::Event ZONE_ADDED{DbLog::MOD_HOSTING, 2};
    static constexpr DbLog::Event DATABASE_ADDED{DbLog::MOD_HOSTING, 3};
    static constexpr DbLog::Event MAILBOX_ADDED{DbLog::MOD_HOSTING, 4};
    static constexpr DbLog::Event MAILBOX_EDITED{DbLog::MOD_HOSTING, 5};
    static constexpr DbLog::Event SUBDOMAIN_ADDED{DbLog::MOD_HOSTING, 6};
    // Also a subdomain's HTTPS switched off with its certificate.
    static constexpr DbLog::Event SUBDOMAIN_EDITED{DbLog::MOD_HOSTING, 7};
    static constexpr DbLog::Event SUBDOMAIN_DELETED{DbLog::MOD_HOSTING, 8};
    static constexpr DbLog::Event ZONE_DELETED{DbLog::MOD_HOSTING, 9};
    static constexpr DbLog::Event FTP_PASSWORD{DbLog::MOD_HOSTING, 10};
    static constexpr DbLog::Event MAILBOX_DELETED{DbLog::MOD_HOSTING, 11};
    static constexpr DbLog::Event FTP_ADDED{DbLog::MOD_HOSTING, 12};
    static constexpr DbLog::Event FTP_DELETED{DbLog::MOD_HOSTING, 13};
    static constexpr DbLog::Event DATABASE_DELETED{DbLog::MOD_HOSTING, 15};
    static constexpr DbLog::Event DATABASE_EDITED{DbLog::MOD_HOSTING, 16};
    static constexpr DbLog::Event CRON_ADDED{DbLog::MOD_HOSTING, 17};
    static constexpr DbLog::Event CRON_DELETED{DbLog::MOD_HOSTING, 18};
    static constexpr DbLog::Event CRON_EDITED{DbLog::MOD_HOSTING, 19};
    static constexpr DbLog::Event FTP_DIRECTORY{DbLog::MOD_HOSTING, 20};
    static constexpr DbLog::Event ACCOUNT_ADDED{DbLog::MOD_HOSTING, 21};
    static constexpr DbLog::Event ACCOUNT_EDITED{DbLog::MOD_HOSTING, 22};
    static constexpr DbLog::Event ACCOUNT_DELETED{DbLog::MOD_HOSTING, 23};
    static constexpr DbLog::Event PHP_TEMPLATE_ADDED{DbLog::MOD_HOSTING, 24};
    static constexpr DbLog::Event PHP_TEMPLATE_EDITED{DbLog::MOD_HOSTING, 25};
    static constexpr DbLog::Event WEB_RUNTIME_EDITED{DbLog::MOD_HOSTING, 25};
    static constexpr DbLog::Event PHP_TEMPLATE_DELETED{DbLog::MOD_HOSTING, 26};
    static constexpr DbLog::Event PHP_SETTING_ADDED{DbLog::MOD_HOSTING, 27};
    // Also a php.ini value of one contract.
    static constexpr DbLog::Event PHP_SETTING_EDITED{DbLog::MOD_HOSTING, 28};
    static constexpr DbLog::Event PHP_SETTING_DELETED{DbLog::MOD_HOSTING, 29};
    static constexpr DbLog::Event ZONE_EDITED{DbLog::MOD_HOSTING, 30};
    static constexpr DbLog::Event TLS_CERT_DELETED{DbLog::MOD_HOSTING, 33};
    // Users and directories of password protection.
    static constexpr DbLog::Event PW_USER_ADDED{DbLog::MOD_HOSTING, 34};
    static constexpr DbLog::Event PW_USER_EDITED{DbLog::MOD_HOSTING, 35};
    static constexpr DbLog::Event PW_USER_DELETED{DbLog::MOD_HOSTING, 36};
    static constexpr DbLog::Event PW_DIRECTORY_ADDED{DbLog::MOD_HOSTING, 37};
    static constexpr DbLog::Event PW_DIRECTORY_EDITED{DbLog::MOD_HOSTING, 38};
    static constexpr DbLog::Event PW_DIRECTORY_DELETED{DbLog::MOD_HOSTING, 39};
    static constexpr DbLog::Event APP_EDITED{DbLog::MOD_HOSTING, 40};
    static constexpr DbLog::Event APP_STARTED{DbLog::MOD_HOSTING, 51};
    static constexpr DbLog::Event APP_REMOVED{DbLog::MOD_HOSTING, 52};
    static constexpr DbLog::Event DYNDNS_ENABLED{DbLog::MOD_HOSTING, 53};
    static constexpr DbLog::Event DYNDNS_DISABLED{DbLog::MOD_HOSTING, 54};
    static constexpr DbLog::Event DYNDNS_LOGIN{DbLog::MOD_HOSTING, 55};
    static constexpr DbLog::Event BACKUP_ADDED{DbLog::MOD_HOSTING, 56};
    static constexpr DbLog::Event RESTORE_ADDED{DbLog::MOD_HOSTING, 57};
    // A mailbox's sending stopped, or allowed again, by its hourly limit.
    static constexpr DbLog::Event MAIL_SENDING_BLOCKED{DbLog::MOD_HOSTING, 58};
    static constexpr DbLog::Event MAIL_SENDING_RELEASED{DbLog::MOD_HOSTING, 59};
    static constexpr DbLog::Event DNS_RR_ADDED{DbLog::MOD_HOSTING, 60};
    static constexpr DbLog::Event DNS_RR_EDITED{DbLog::MOD_HOSTING, 61};
    static constexpr DbLog::Event DNS_RR_DELETED{DbLog::MOD_HOSTING, 62};
    static constexpr DbLog::Event BACKUP_DELETED{DbLog::MOD_HOSTING, 63};
    static constexpr DbLog::Event PLAN_EDITED{DbLog::MOD_HOSTING, 64};
    static constexpr DbLog::Event PLAN_DELETED{DbLog::MOD_HOSTING, 65};

    // Servers and their services
    static constexpr DbLog::Event SERVER_ADDED{DbLog::MOD_SERVER, 1};
    static constexpr DbLog::Event WEB_SERVER_ENABLED{DbLog::MOD_SERVER, 4};
    static constexpr DbLog::Event IP_GROUP_SAVED{DbLog::MOD_SERVER, 4};
    static constexpr DbLog::Event NS_ENABLED{DbLog::MOD_SERVER, 5};
    static constexpr DbLog::Event DBS_ENABLED{DbLog::MOD_SERVER, 6};
    static constexpr DbLog::Event SMTP_ENABLED{DbLog::MOD_SERVER, 10};
    static constexpr DbLog::Event IMAP_ENABLED{DbLog::MOD_SERVER, 11};
    static constexpr DbLog::Event SMTP_CHANGED{DbLog::MOD_SERVER, 12};
    static constexpr DbLog::Event IMAP_CHANGED{DbLog::MOD_SERVER, 13};
    static constexpr DbLog::Event EXT_NS_ADDED{DbLog::MOD_SERVER, 14};
    static constexpr DbLog::Event EXT_NS_EDITED{DbLog::MOD_SERVER, 15};
    static constexpr DbLog::Event FTP_SERVER_CHANGED{DbLog::MOD_SERVER, 16};
    static constexpr DbLog::Event EXT_NS_DELETED{DbLog::MOD_SERVER, 17};
    static constexpr DbLog::Event DNS_TEMPLATE_ADDED{DbLog::MOD_SERVER, 18};
    static constexpr DbLog::Event DNS_TEMPLATE_DELETED{DbLog::MOD_SERVER, 19};
    static constexpr DbLog::Event SERVER_DELETED{DbLog::MOD_SERVER, 20};
    static constexpr DbLog::Event DBS_CHANGED{DbLog::MOD_SERVER, 21};
    static constexpr DbLog::Event NS_CHANGED{DbLog::MOD_SERVER, 22};
    // Also an address added to or taken from the web server.
    static constexpr DbLog::Event WEB_SERVER_CHANGED{DbLog::MOD_SERVER, 23};
    static constexpr DbLog::Event IP_GROUP_DELETED{DbLog::MOD_SERVER, 23};
    static constexpr DbLog::Event DNS_TEMPLATE_EDITED{DbLog::MOD_SERVER, 24};

    // Custom menu sections and links
    static constexpr DbLog::Event CUSTOM_LINK_ADDED{DbLog::MOD_LINKS, 1};
    static constexpr DbLog::Event CUSTOM_LINK_EDITED{DbLog::MOD_LINKS, 2};
    static constexpr DbLog::Event CUSTOM_LINK_DELETED{DbLog::MOD_LINKS, 3};
    static constexpr DbLog::Event CUSTOM_SECTION_ADDED{DbLog::MOD_LINKS, 4};
    static constexpr DbLog::Event CUSTOM_SECTION_EDITED{DbLog::MOD_LINKS, 5};
    static constexpr DbLog::Event CUSTOM_SECTION_DELETED{DbLog::MOD_LINKS, 6};
};
