#pragma once
// A command-line request forwarded to the panel: "cli." + name with the
// task id of the command line's request and who asked, taken from the
// peer credentials of its connection (never from what the client sent).
// The JSON it carries: its named parameters beside "username",
// "groupname", "pid", "lang" and "data".

#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

class QvcpRequest;

class QvcpCliPacket : public QvcpPacket {
public:
    // Throws std::runtime_error "user not found" or "group not found" for
    // a peer the system cannot name: the panel decides by these names, so
    // a number in their place would be a name of somebody else's.
    QvcpCliPacket(const std::string& name, QvcpRequest& request);
    ~QvcpCliPacket() override;

    // A named parameter, replacing an earlier one of that name; the five
    // names of the identity and the data throw std::invalid_argument "the
    // given name is not allowed" and leave the packet unchanged.
    void setParam(const std::string& name, const std::string& value);
    // The command's own data (null until set).
    void setData(const nlohmann::json& data);

private:
    void rebuild();

    std::string _user;
    std::string _group;
    int32_t _pid;
    std::string _lang;
    std::map<std::string, std::string> _params;
    nlohmann::json _data;
};
