#pragma once
// Why a browser's panel session ended, kept for the page that still holds
// its id: its next request is refused with the reason, and the login page
// it lands on says it. The session's row cannot hold it, since the login
// that ends a session usually takes the very slot it freed; so the reasons
// live here, in the panel process, keyed by what the id text names (slot,
// random and login time), which a later session of the same slot never
// repeats. Bounded: at most kCapacity reasons, each dropped once the id text
// it answers is too old to be read at all. Any thread.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

enum class SessionEnd {
    Login, // another login of the same user took over
    Administrator, // the user was locked or removed
    Timeout, // idle for the timeout, or logged in too long ago
    Logout, // logged out, in another window of the same session
};

struct EndedSession {
    SessionEnd reason = SessionEnd::Logout;
    // The address of the login that took over: only ever the same user's
    // own, and empty for every other reason.
    std::string address;
};

class SessionEnds {
public:
    static constexpr size_t kCapacity = 4096;

    SessionEnds() = delete;

    // `until` is the time after which the session's id text is refused
    // unread; the reason is kept until then.
    // `cookie` is the session's cookie number (0 for none): a request that
    // brings another cookie learns nothing, so that an id text copied out of
    // an address bar does not tell where its user logged in since.
    static void record(uint32_t slot, uint32_t random, uint32_t loginTime, uint32_t cookie, time_t until,
                       const EndedSession& end);
    static std::optional<EndedSession> find(uint32_t slot, uint32_t random, uint32_t loginTime, uint32_t cookie);
    // The value of the refusal's header X-Session-Ended: the reason's word,
    // then the address when there is one ("login 192.0.2.7").
    static std::string headerValue(const EndedSession& end);
    // Forgets every reason (tests).
    static void clear();
};
