#pragma once
// One address that an agent reported (a row of IPS), with its interface
// name when the query joined INTERFACES. The one value an administrator
// sets is the NAT address: the public address translated to this one,
// which DNS publishes in its place.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>
#include <vector>

class UserInfo;

namespace Objects {

class IpAddress : public DbObject<IpAddress> {
public:
    // Only the field rules, for the API document.
    explicit IpAddress(DescribeRules);
    // The IP address pattern of the field rules (IPv4, IPv6 in every form).
    static const char* const kPattern;

    IpAddress(DB::Row* row, std::string language);
    // The row of that address on that managed server; NotFoundException
    // (type "IpAddress") when the server has none.
    IpAddress(DB::Connection& conn, uint64_t serverId, const std::string& address, std::string language);
    IpAddress(const IpAddress& other);
    IpAddress& operator=(const IpAddress& other);
    ~IpAddress() override = default;

    void load(DB::Row* row);
    void edit(const nlohmann::json& input);
    bool natAddress(const std::string& value);
    void save(DB::Connection& conn, UserInfo& user);
    // True when the address belongs to an IP group, whose hosts' records
    // then follow (queued by the DNS objects).
    bool updateDns(DB::Connection& conn);
    operator nlohmann::json() const override;

    // The address that goes into DNS: the NAT address when there is one.
    const std::string& published() const { return _nat.empty() ? _address : _nat; }

    uint64_t id = 0;
    uint64_t serverId = 0;
    uint64_t interfaceId = 0;
    std::string interfaceName;

    uint8_t getVersion() const { return _version; }
    const std::string& getAddress() const { return _address; }
    const std::string& getNat() const { return _nat; }
    int32_t getNetmask() const { return _netmask; }
    bool isFound() const { return _found; }

private:
    void declare();

    uint8_t _version = 0;
    std::string _address;
    int32_t _netmask = 0;
    bool _found = false;
    std::string _nat;
    std::vector<FormRules> _rules;
};

} // namespace Objects
