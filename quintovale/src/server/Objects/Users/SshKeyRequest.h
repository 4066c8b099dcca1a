#pragma once
// One entry of an OpenSSH authorized_keys file of a hosting account as the
// REST API receives it: the public key, its comment and its options, each
// checked before the entry's JSON goes to the account's agent. The panel
// never stores it.
//
// Beyond its patterns, every value passes the agent's own gate
// (AuthorizedKeysLine::keyProblem, commentProblem and optionValueProblem):
// the key must be a public key that decodes as its type, no value may hold
// a line break, a NUL or a final backslash, which would carry text out of
// its line or its quotes into options the customer never chose, and each
// "from" pattern must be one sshd reads.

#include "libtessel/Util/Object/Object.h"

#include <string>
#include <vector>

namespace Objects {

class SshKeyRequest : public Object<SshKeyRequest> {
public:
    // Throws basic_Object::InputException with the field errors.
    SshKeyRequest(const nlohmann::json& input, const std::string& language);
    // Only the field rules, for the API document.
    explicit SshKeyRequest(DescribeRules);
    ~SshKeyRequest() override = default;

    operator nlohmann::json() const override { return ObjectBase::operator nlohmann::json(); }

    const std::string& getKey() const { return _key; }

    // Surrounding white space (a pasted line's newline) is dropped.
    bool key(const std::string& v);
    bool comment(const std::string& v);
    bool options_agentForwarding(bool v) { return opt("options_agentForwarding", "agent-forwarding", _agentForwarding, v); }
    bool options_command(const std::string& v) { return opt("options_command", "command", _command, v); }
    bool options_environment(const std::vector<std::string>& v)
    {
        return opt("options_environment", "environment", _environment, v);
    }
    bool options_expiryTime(const std::string& v) { return opt("options_expiryTime", "expiry-time", _expiryTime, v); }
    bool options_from(const std::vector<std::string>& v) { return opt("options_from", "from", _from, v); }
    bool options_noAgentForwarding(bool v)
    {
        return opt("options_noAgentForwarding", "no-agent-forwarding", _noAgentForwarding, v);
    }
    bool options_noPortForwarding(bool v)
    {
        return opt("options_noPortForwarding", "no-port-forwarding", _noPortForwarding, v);
    }
    bool options_noPty(bool v) { return opt("options_noPty", "no-pty", _noPty, v); }
    bool options_noUserRc(bool v) { return opt("options_noUserRc", "no-user-rc", _noUserRc, v); }
    bool options_noX11Forwarding(bool v)
    {
        return opt("options_noX11Forwarding", "no-X11-forwarding", _noX11Forwarding, v);
    }
    bool options_permitlisten(const std::vector<std::string>& v)
    {
        return opt("options_permitlisten", "permitlisten", _permitlisten, v);
    }
    bool options_permitopen(const std::vector<std::string>& v)
    {
        return opt("options_permitopen", "permitopen", _permitopen, v);
    }
    bool options_portForwarding(bool v) { return opt("options_portForwarding", "port-forwarding", _portForwarding, v); }
    bool options_pty(bool v) { return opt("options_pty", "pty", _pty, v); }
    bool options_noTouchRequired(bool v)
    {
        return opt("options_noTouchRequired", "no-touch-required", _noTouchRequired, v);
    }
    bool options_verifyRequired(bool v) { return opt("options_verifyRequired", "verify-required", _verifyRequired, v); }
    bool options_restrict(bool v) { return opt("options_restrict", "restrict", _restrict, v); }
    bool options_userRc(bool v) { return opt("options_userRc", "user-rc", _userRc, v); }
    bool options_x11Forwarding(bool v) { return opt("options_x11Forwarding", "X11-forwarding", _x11Forwarding, v); }

private:
    template <class M, class V>
    bool opt(const char* change, const char* option, M& member, const V& value)
    {
        if (!writable(option, value))
            return false;
        return set(change, {"options", option}, member, value);
    }
    bool writable(const char*, bool) { return true; }
    bool writable(const char* option, const std::string& value);
    bool writable(const char* option, const std::vector<std::string>& value);

    std::string _key;
    std::string _comment;
    bool _agentForwarding = false;
    std::string _command;
    std::vector<std::string> _environment;
    std::string _expiryTime;
    std::vector<std::string> _from;
    bool _noAgentForwarding = false;
    bool _noPortForwarding = false;
    bool _noPty = false;
    bool _noUserRc = false;
    bool _noX11Forwarding = false;
    std::vector<std::string> _permitlisten;
    std::vector<std::string> _permitopen;
    bool _portForwarding = false;
    bool _pty = false;
    bool _noTouchRequired = false;
    bool _verifyRequired = false;
    bool _restrict = false;
    bool _userRc = false;
    bool _x11Forwarding = false;
    void buildRules();
    std::vector<FormRules> _rules;
};

} // namespace Objects
