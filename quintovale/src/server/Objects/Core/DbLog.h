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
    // What happened. An id counts within its module (the headings say
    // which), and two names share an id where the rows always did.
    enum Event : uint32_t {
        // MOD_PANEL
        EV_LOGIN = 2,
        EV_PASSWORD = 3,
        EV_USER_ADDED = 6,
        EV_USER_DELETED = 7,
        EV_CUSTOMER_DELETED = 9,
        EV_CUSTOMER_ADDED = 14,
        EV_CONTACT_ADDED = 15,
        EV_CONTACT_DELETED = 16,
        EV_CONTACT_EDITED = 17,
        EV_CUSTOMER_EDITED = 18,
        EV_USER_EDITED = 19,
        EV_TLS_CERT_ADDED = 31,
        EV_TLS_CERT_EDITED = 32,

        // MOD_HOSTING
        EV_PLAN_ADDED = 1,
        EV_ZONE_ADDED = 2,
        EV_DATABASE_ADDED = 3,
        EV_MAILBOX_ADDED = 4,
        EV_MAILBOX_EDITED = 5,
        EV_SUBDOMAIN_ADDED = 6,
        // Also a subdomain's HTTPS switched off with its certificate.
        EV_SUBDOMAIN_EDITED = 7,
        EV_SUBDOMAIN_DELETED = 8,
        EV_ZONE_DELETED = 9,
        EV_FTP_PASSWORD = 10,
        EV_MAILBOX_DELETED = 11,
        EV_FTP_ADDED = 12,
        EV_FTP_DELETED = 13,
        EV_DATABASE_DELETED = 15,
        EV_DATABASE_EDITED = 16,
        EV_CRON_ADDED = 17,
        EV_CRON_DELETED = 18,
        EV_CRON_EDITED = 19,
        EV_FTP_DIRECTORY = 20,
        EV_ACCOUNT_ADDED = 21,
        EV_ACCOUNT_EDITED = 22,
        EV_ACCOUNT_DELETED = 23,
        EV_PHP_TEMPLATE_ADDED = 24,
        EV_PHP_TEMPLATE_EDITED = 25,
        EV_WEB_RUNTIME_EDITED = 25,
        EV_PHP_TEMPLATE_DELETED = 26,
        EV_PHP_SETTING_ADDED = 27,
        // Also a php.ini value of one contract.
        EV_PHP_SETTING_EDITED = 28,
        EV_PHP_SETTING_DELETED = 29,
        EV_ZONE_EDITED = 30,
        EV_TLS_CERT_DELETED = 33,
        // Users and directories of password protection.
        EV_PW_USER_ADDED = 34,
        EV_PW_USER_EDITED = 35,
        EV_PW_USER_DELETED = 36,
        EV_PW_DIRECTORY_ADDED = 37,
        EV_PW_DIRECTORY_EDITED = 38,
        EV_PW_DIRECTORY_DELETED = 39,
        EV_DYNDNS_ENABLED = 53,
        EV_DYNDNS_DISABLED = 54,
        EV_DYNDNS_LOGIN = 55,
        EV_BACKUP_ADDED = 56,
        EV_RESTORE_ADDED = 57,
        // A mailbox's sending stopped, or allowed again, by its hourly limit.
        EV_MAIL_SENDING_BLOCKED = 58,
        EV_MAIL_SENDING_RELEASED = 59,
        EV_DNS_RR_ADDED = 60,
        EV_DNS_RR_EDITED = 61,
        EV_DNS_RR_DELETED = 62,
        EV_BACKUP_DELETED = 63,
        EV_PLAN_EDITED = 64,
        EV_PLAN_DELETED = 65,

        // MOD_SERVER
        EV_SERVER_ADDED = 1,
        EV_WEB_SERVER_ENABLED = 4,
        EV_IP_GROUP_SAVED = 4,
        EV_NS_ENABLED = 5,
        EV_DBS_ENABLED = 6,
        EV_SMTP_ENABLED = 10,
        EV_IMAP_ENABLED = 11,
        EV_SMTP_CHANGED = 12,
        EV_IMAP_CHANGED = 13,
        EV_EXT_NS_ADDED = 14,
        EV_EXT_NS_EDITED = 15,
        EV_FTP_SERVER_CHANGED = 16,
        EV_EXT_NS_DELETED = 17,
        EV_DNS_TEMPLATE_ADDED = 18,
        EV_DNS_TEMPLATE_DELETED = 19,
        EV_SERVER_DELETED = 20,
        EV_DBS_CHANGED = 21,
        EV_NS_CHANGED = 22,
        // Also an address added to or taken from the web server.
        EV_WEB_SERVER_CHANGED = 23,
        EV_IP_GROUP_DELETED = 23,
        EV_DNS_TEMPLATE_EDITED = 24,
    };

    DbLog() = delete;

    // User ids of 0 are stored as NULL; the customer id always as given.
    static void log(DB::Connection& db, unsigned long customerId, unsigned long userId, unsigned long realUserId,
                    ModuleId module, Level level, Event event, const char* message, const char* data);
    static void log(DB::Connection& db, unsigned long customerId, unsigned long userId, unsigned long realUserId,
                    ModuleId module, Level level, Event event, const char* message, unsigned long data);
    // Who acted comes from the session; a mailbox login stores no user.
    static void log(DB::Connection& db, const UserInfo& user, ModuleId module, Level level, Event event,
                    const char* message, const std::string& data);
    static void log(DB::Connection& db, const UserInfo& user, ModuleId module, Level level, Event event,
                    const char* message, unsigned long data);
    // On the calling thread's pooled connection.
    static void log(const UserInfo& user, ModuleId module, Level level, Event event, const char* message,
                    const char* data);
    static void log(const UserInfo& user, ModuleId module, Level level, Event event, const char* message,
                    unsigned long data);
};
