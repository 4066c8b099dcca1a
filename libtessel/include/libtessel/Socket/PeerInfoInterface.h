#pragma once
// What sockets, connections and requests tell about the two ends of a
// connection. Texts are empty and ids -1 where they do not apply (a port of a
// UNIX socket, credentials of a TCP peer) or are not known.

#include <cstdint>
#include <string>

class PeerInfoInterface {
public:
    virtual const std::string& getPeerAddr() const = 0;
    virtual const std::string& getPeerPort() const = 0;
    virtual int32_t getPeerPid() const = 0;
    virtual int32_t getPeerUid() const = 0;
    virtual int32_t getPeerGid() const = 0;
    virtual const std::string& getServerAddr() const = 0;
    virtual const std::string& getServerPort() const = 0;
    virtual ~PeerInfoInterface() = default;
};
