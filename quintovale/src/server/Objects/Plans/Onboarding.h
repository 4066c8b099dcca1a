#pragma once
// First-run state of the panel: while the main administrator (user 1 of
// customer 1) has no password, the panel is in onboarding mode and the
// pages offer the first-run dialog instead of a login. The flag is kept per
// process and refreshed from the database by checkOnboarding.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Onboarding {
public:
    // The first-run dialog's form (administrator contact, password,
    // one-time password and panel settings). Least form until the settings
    // objects land here: it keeps the input, and save() refuses with "not
    // part of this build" rather than store part of it.
    Onboarding(const nlohmann::json& input, std::string language);
    ~Onboarding();
    void save(DB::Connection& db, const UserInfo& user);

    // Sets the flag from the database: on while user 1 of customer 1 has an
    // empty password, off otherwise (also when there is no such user).
    static void checkOnboarding(DB::Connection& db);
    static bool getOnboarding() { return _onboarding.load(); }

private:
    static std::atomic<bool> _onboarding;
};

} // namespace Objects
