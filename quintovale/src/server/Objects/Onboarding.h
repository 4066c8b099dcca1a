#pragma once
// The first-run state of the panel: while the main administrator (user 1 of
// customer 1) has no password, the panel is in onboarding mode. The flag is
// process-wide and may be read from any thread.

namespace DB {
class Connection;
}

namespace Objects {

class Onboarding {
public:
    Onboarding() = delete;
    // Reads the administrator's password and sets the flag from it.
    static void checkOnboarding(DB::Connection& conn);
    static bool getOnboarding();
};

} // namespace Objects
