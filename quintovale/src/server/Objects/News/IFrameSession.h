#pragma once
// The token a page opened from a custom link sends back to the panel's
// check: "sid" (the session reference the link carried), "ts" (when it was
// signed) and "chk" (its checksum with the link's password). Read from a
// JSON body only; nothing stored. The age limit is the route's, not this
// class's.

#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Objects {

class IFrameSession : public Object<IFrameSession> {
public:
    // Only the field rules, for the API document.
    explicit IFrameSession(DescribeRules);
    // InputException with every field error of the body.
    IFrameSession(const nlohmann::json& input, std::string language);
    IFrameSession(const IFrameSession&) = delete;
    IFrameSession& operator=(const IFrameSession&) = delete;
    ~IFrameSession() override;

    // Whether chk is the checksum of ts and sid with that password; compared
    // in constant time. Reads no clock.
    bool validateChecksum(const std::string& password) const;

    const std::string& getSid() const { return _sid; }
    uint64_t getTs() const { return _ts; }

    bool chk(const std::string& v) { return set("chk", {}, _chk, v); }
    bool sid(const std::string& v) { return set("sid", {}, _sid, v); }
    bool ts(uint64_t v) { return set("ts", {}, _ts, v); }

    // 2024-09-10 07:40:00 UTC: no token was signed before.
    static constexpr uint64_t kEarliestTs = 1725954000;

private:
    void declareRules();

    std::string _chk;
    std::string _sid;
    uint64_t _ts = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
