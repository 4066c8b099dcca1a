#include "agent/handlers/db/MySQLNetwork.h"

std::string MySQLNetwork::v4host() const
{
    if (getVersion() != 4)
        return "";
    const std::string address = static_cast<std::string>(*this);
    switch (bitmask()) {
    case 8:
        return address + "/255.0.0.0";
    case 16:
        return address + "/255.255.0.0";
    case 24:
        return address + "/255.255.255.0";
    default:
        return address;
    }
}

std::string MySQLNetwork::mysqlHost() const
{
    const int version = getVersion();
    if (version == 4)
        return v4host();
    if (version != 6)
        return "";
    std::string text = static_cast<std::string>(*this);
    if (bitmask() == 128)
        return text;
    // The server compares the pattern with the client's address text, so the
    // zero groups that end the network address must not be part of it.
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "::") != 0) {
        while (text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0)
            text.erase(text.size() - 2);
        text += ":";
    }
    return text + "%";
}
