#pragma once
// The messages a parser is following: one record per session key (a mail
// server's queue id), filled line by line until a DONE rule counts it.
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>

class Session {
public:
    struct sessionData {
        std::string key;
        int64_t size = 0;
        uint64_t inboundCount = 0;
        uint64_t outboundCount = 0;
        bool excludeSession = false;
        std::string from;
        std::list<std::string> recipients;
        // Monotonic seconds of the last line that touched the session.
        time_t lastSeen = 0;
    };

    // A session that has seen no line for this long is taken to have lost
    // its last line and is dropped, so that the table cannot grow for the
    // life of the daemon.
    static constexpr time_t kMaxIdleSeconds = 24 * 60 * 60;

    // The record of key, made empty on first sight. The key is looked up as
    // it lies in the line: a string is made only for a new session.
    sessionData& get(std::string_view key)
    {
        auto it = sessions.find(key);
        if (it == sessions.end()) {
            it = sessions.emplace(std::string(key), sessionData()).first;
            it->second.key = it->first;
        }
        return it->second;
    }
    void remove(std::string_view key)
    {
        auto it = sessions.find(key);
        if (it != sessions.end())
            sessions.erase(it);
    }

    // Drops sessions idle since before now - kMaxIdleSeconds; returns how many.
    size_t expire(time_t now)
    {
        size_t dropped = 0;
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (now - it->second.lastSeen > kMaxIdleSeconds) {
                it = sessions.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        return dropped;
    }
    size_t size() const { return sessions.size(); }

private:
    std::map<std::string, sessionData, std::less<>> sessions;
};
