#pragma once
// Remember-me cookies (type 0: the second factor is not asked again) and
// device cookies (type 1: a known device) that a login handed to a
// browser, kept encrypted in AUTHCOOKIES. The browser never sends the
// cookie: it proves it by the lower-case hex SHA-256 of challenge + "." +
// cookie.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace websession {

// Uniform in 1 .. 2147483647 from the secure generator.
uint32_t cookieRandom();

enum class CookieUse {
    Use,   // a login that passes with it: a device cookie's year starts again
    Check, // only asked before the login is judged: nothing changes
};

// True when the proof names a live cookie of the user and type; on Use a
// matching device cookie stays valid for a year from now. Expired cookies
// of every user are deleted first.
bool checkAuthCookie(DB::Connection& db, unsigned userId, const std::string& challenge, const std::string& proof,
                     unsigned type, CookieUse use = CookieUse::Use);

// The plain cookie of a proof as the login hands it out: 40 characters.
constexpr int kCookieLength = 40;

} // namespace websession
