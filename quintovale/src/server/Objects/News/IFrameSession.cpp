#include "server/Objects/News/IFrameSession.h"

#include "server/Objects/News/CustomLink.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

namespace Objects {

void IFrameSession::declareRules()
{
    _rules = {
        {"chk", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_chk, &IFrameSession::chk,
         FormCheck::regex("^[a-f0-9]{40}$"), {}},
        {"sid", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_sid, &IFrameSession::sid,
         FormCheck::regex("(?is)^[a-zA-Z0-9_-]{24}$"), {}},
        {"ts", TYPE_UINT, nullptr, FLAG_REQUIRED, "Invalid input", &_ts, &IFrameSession::ts,
         FormCheck::urange(kEarliestTs, UINT64_MAX), {}},
    };
}

IFrameSession::IFrameSession(DescribeRules) : Object(_rules, "en")
{
    declareRules();
}

IFrameSession::IFrameSession(const nlohmann::json& input, std::string language) : Object(_rules, language)
{
    declareRules();
    fromJson(input, 0, false);
}

IFrameSession::~IFrameSession() = default;

bool IFrameSession::validateChecksum(const std::string& password) const
{
    const std::string expected = CustomLink::checksum(std::to_string(_ts), _sid, password);
    return expected.size() == _chk.size() && CRYPTO_memcmp(expected.data(), _chk.data(), expected.size()) == 0;
}

} // namespace Objects
