#pragma once
// A command-line request forwarded to the panel: "cli." + name with the
// task id of the command line's request and who asked, taken from the
// peer credentials of its connection (never from what the client sent).

#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class QvcpRequest;

class QvcpCliPacket : public QvcpPacket {
public:
    QvcpCliPacket(const std::string& name, QvcpRequest& request);
    ~QvcpCliPacket() override;

    // Sets the data {"username", "groupname", "pid", "lang", "data"}.
    void setData(const nlohmann::json& data);

private:
    int32_t _uid;
    int32_t _gid;
    int32_t _pid;
    std::string _lang;
};
