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
    // Passed as plain numbers; the names are for the common ones.
    enum ModuleId : uint32_t {
        MOD_PANEL = 1,
        MOD_HOSTING = 2,
        MOD_SERVER = 3,
        MOD_LINKS = 6,
    };
    enum Level : int32_t {
        LEVEL_INFO = 2,
    };
    enum Event : uint32_t {
        EV_LOGIN = 2,
        EV_PASSWORD = 3,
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
