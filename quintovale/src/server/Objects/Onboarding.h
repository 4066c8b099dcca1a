#pragma once
// First-run state of the panel: while the main administrator (user 1 of
// customer 1) has no password, the panel is in onboarding mode and the
// pages offer the first-run dialog instead of a login. The flag is kept per
// process and refreshed from the database by checkOnboarding.

#include <atomic>

namespace DB {
class Connection;
}

namespace Objects {

class Onboarding {
public:
    Onboarding() = delete;

    // Sets the flag from the database: on while user 1 of customer 1 has an
    // empty password, off otherwise (also when there is no such user).
    static void checkOnboarding(DB::Connection& db);
    static bool getOnboarding() { return _onboarding.load(); }

private:
    static std::atomic<bool> _onboarding;
};

} // namespace Objects
