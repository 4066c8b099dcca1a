#include "Vevi/Exception.h"

#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace Vevi {

namespace {
const char* const errorUrn = "urn:ietf:params:acme:error:";
}

Error::Error(const json& document, int depth)
{
    if (!document.is_object())
        return;
    if (auto it = document.find("type"); it != document.end())
        type = it->get_ref<const std::string&>();
    if (auto it = document.find("detail"); it != document.end())
        detail = it->get<std::string>();
    if (auto it = document.find("identifier"); it != document.end())
        identifier = it->dump();
    if (auto it = document.find("instance"); it != document.end())
        instance = it->get<std::string>();
    if (depth >= maxSubproblemDepth)
        return;
    if (auto it = document.find("subproblems"); it != document.end() && it->is_array())
        for (const auto& sub : *it)
            subproblems.push_back(Error(sub, depth + 1));
}

Error::operator json() const
{
    json out;
    if (!type.empty())
        out["type"] = type;
    if (!detail.empty())
        out["detail"] = detail;
    if (!identifier.empty())
        out["identifier"] = identifier;
    if (!instance.empty())
        out["instance"] = instance;
    if (!subproblems.empty()) {
        json list = json::array();
        for (const auto& sub : subproblems)
            list.push_back(static_cast<json>(sub));
        out["subproblems"] = std::move(list);
    }
    return out;
}

std::string Error::getTypeWoUrn() const
{
    std::string bare = type;
    StringUtil::replaceAll(errorUrn, "", bare);
    return bare;
}

Exception::Exception(const char* message, Error error, bool final, const std::string& retryAfter)
    : std::runtime_error(message), err(std::make_unique<Error>(std::move(error))), final(final),
      retryAfter(parseRetryAfter(retryAfter))
{
}

Exception::Exception(const std::string& message, Error error, bool final, const std::string& retryAfter)
    : Exception(message.c_str(), std::move(error), final, retryAfter)
{
}

Exception::Exception(const char* message, bool final, const std::string& retryAfter)
    : std::runtime_error(message), final(final), retryAfter(parseRetryAfter(retryAfter))
{
}

Exception::Exception(const std::string& message, bool final, const std::string& retryAfter)
    : Exception(message.c_str(), final, retryAfter)
{
}

Exception::Exception(const Exception& other)
    : std::runtime_error(other), err(other.err ? std::make_unique<Error>(*other.err) : nullptr), final(other.final),
      retryAfter(other.retryAfter)
{
}

Exception::~Exception() = default;

bool isPosInt(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

Date parseRetryAfter(const std::string& text)
{
    Date when(static_cast<time_t*>(nullptr));
    if (text.empty())
        return when;
    if (isPosInt(text)) {
        long long seconds = std::stoll(text);
        when.setNow();
        when.addHMS(0, 0, static_cast<unsigned long>(seconds));
        return when;
    }
    when.setRfc2822(text.c_str());
    return when;
}

} // namespace Vevi
