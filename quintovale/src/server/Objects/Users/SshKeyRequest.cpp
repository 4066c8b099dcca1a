#include "server/Objects/Users/SshKeyRequest.h"

#include "common/AuthorizedKeysLine.h"

#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

namespace Objects {

namespace {

// The pattern only finds a key type and Base64 in the text; the key setter
// then demands that the whole text is that key (and its own comment).
const char* const kKey =
    R"((sk-ecdsa-sha2-nistp256@openssh\.com|ecdsa-sha2-nistp256|ecdsa-sha2-nistp384|ecdsa-sha2-nistp521|sk-ssh-ed25519@openssh\.com|ssh-ed25519|ssh-dss|ssh-rsa) [a-zA-Z0-9+\/]+={0,2}( [^\n]{1,1024}])?)";
const char* const kComment =
    R"((*UTF8)(?s)^(?=.{1,1024}$)([\p{L}\p{N}\p{P}\p{Sc}\p{Sm}][\p{Mc}\p{Mn}]*|\p{Zs})*$)";
const char* const kCommand =
    R"((*UTF8)(?s)^(?=.{1,2048}$)([\p{L}\p{N}\p{P}\p{Sc}\p{Sm}][\p{Mc}\p{Mn}]*|\p{Zs})*$)";
const char* const kEnv = R"((*UTF8)(?is)(?=^.{0,2048}$)^[a-z_][a-z_0-9]*=([\p{L}\p{N}\p{P}\p{S}]\p{M}*|\p{Zs}|\s)*$)";
const char* const kExpiry =
    R"(^\d{4}(1[0-2]|0[1-9])(3[01]|[0-2][0-9])((2[0-4]|[01][0-9])([0-5][0-9])(([0-5][0-9]))?)?$)";
const char* const kFrom = R"(^!?[^\s,]{0,1024}$)";
const char* const kListen =
    R"(^(!?[^\s,]{0,1024})?([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9[0-8][0-9]{2}|99[0-8][0-9]|999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$)";
const char* const kOpen =
    R"(^([0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\.[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?)*|((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|\[(([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|fe80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9]))\]):(([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9[0-8][0-9]{2}|99[0-8][0-9]|999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])|\*)$)";

using E = SshKeyRequest;

FormRules flag(const char* name, bool& member, bool (E::*setter)(bool))
{
    return {name, TYPE_BOOL, nullptr, 0, "Invalid input", &member, setter, FormCheck::none(), {}};
}

} // namespace

SshKeyRequest::SshKeyRequest(const nlohmann::json& input, const std::string& language)
    : Object(_rules, language)
{
    buildRules();
    fromJson(input);
}

SshKeyRequest::SshKeyRequest(DescribeRules) : Object(_rules, "en")
{
    buildRules();
}

void SshKeyRequest::buildRules()
{
    std::vector<FormRules> options = {
        flag("agent-forwarding", _agentForwarding, &E::options_agentForwarding),
        {"command", TYPE_STRING, nullptr, 0, "Invalid input", &_command, &E::options_command,
         FormCheck::regex(kCommand), {}},
        {"environment", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_environment, &E::options_environment,
         FormCheck::regex(kEnv), {}},
        {"expiry-time", TYPE_STRING, nullptr, 0, "Invalid input", &_expiryTime, &E::options_expiryTime,
         FormCheck::regex(kExpiry), {}},
        {"from", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_from, &E::options_from, FormCheck::regex(kFrom),
         {}},
        flag("no-agent-forwarding", _noAgentForwarding, &E::options_noAgentForwarding),
        flag("no-port-forwarding", _noPortForwarding, &E::options_noPortForwarding),
        flag("no-pty", _noPty, &E::options_noPty),
        flag("no-user-rc", _noUserRc, &E::options_noUserRc),
        flag("no-X11-forwarding", _noX11Forwarding, &E::options_noX11Forwarding),
        {"permitlisten", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_permitlisten, &E::options_permitlisten,
         FormCheck::regex(kListen), {}},
        {"permitopen", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_permitopen, &E::options_permitopen,
         FormCheck::regex(kOpen), {}},
        flag("port-forwarding", _portForwarding, &E::options_portForwarding),
        flag("pty", _pty, &E::options_pty),
        flag("no-touch-required", _noTouchRequired, &E::options_noTouchRequired),
        flag("verify-required", _verifyRequired, &E::options_verifyRequired),
        flag("restrict", _restrict, &E::options_restrict),
        flag("user-rc", _userRc, &E::options_userRc),
        flag("X11-forwarding", _x11Forwarding, &E::options_x11Forwarding),
    };
    _rules = {
        {"key", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_key, &E::key, FormCheck::regex(kKey), {}},
        {"comment", TYPE_STRING, nullptr, 0, "Invalid input", &_comment, &E::comment, FormCheck::regex(kComment), {}},
        {"options", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(), std::move(options)},
    };
}

bool SshKeyRequest::key(const std::string& v)
{
    const std::string trimmed = StringUtil::ctrim(v, " \t\r\n");
    if (!set("key", {}, _key, trimmed))
        return false;
    if (AuthorizedKeysLine::keyProblem(trimmed).empty())
        return true;
    _key.clear();
    setError("key", std::vector<const char*>{}, I18n::gettext(language, "Invalid input"));
    return false;
}

bool SshKeyRequest::comment(const std::string& v)
{
    if (!AuthorizedKeysLine::commentProblem(v).empty()) {
        setError("comment", std::vector<const char*>{}, I18n::gettext(language, "Invalid input"));
        return false;
    }
    return set("comment", {}, _comment, v);
}

bool SshKeyRequest::writable(const char* option, const std::string& value)
{
    if (AuthorizedKeysLine::optionValueProblem(option, value).empty())
        return true;
    setError(option, std::vector<const char*>{"options", option}, I18n::gettext(language, "Invalid input"));
    return false;
}

bool SshKeyRequest::writable(const char* option, const std::vector<std::string>& value)
{
    for (const auto& entry : value)
        if (!AuthorizedKeysLine::optionValueProblem(option, entry).empty()) {
            setError(option, std::vector<const char*>{"options", option},
                std::string(I18n::gettext(language, "Invalid input")) + " (" + entry + ")");
            return false;
        }
    return true;
}

} // namespace Objects
