#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

const char* const IpAddress::kPattern =
    "^(((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|(([0-9a-fA-F]{1,"
    "4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,"
    "4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:"
    "[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}"
    "){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|fe80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,"
    "1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}"
    ":){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])))$";

void IpAddress::declare()
{
    _rules = {
        {"natAddress", TYPE_STRING, "IP_NAT", 0, "Invalid input", &_nat, &IpAddress::natAddress,
         FormCheck::regex(kPattern), {}},
    };
}

IpAddress::IpAddress(DB::Row* row, std::string language) : DbObject(_rules, language)
{
    declare();
    load(row);
}

IpAddress::IpAddress(DB::Connection& conn, uint64_t server, const std::string& address, std::string language)
    : DbObject(_rules, language)
{
    declare();
    // The same address may be reported by several servers (private
    // networks, NAT): the row is the one of the server the caller names.
    auto st = conn.prepare(
        "SELECT IPS.*, IF_NAME FROM IPS LEFT JOIN INTERFACES ON (IP_INTERFACEID=IF_ID) WHERE IP_ADDRESS=:1 AND "
        "IP_SERVERID=:2");
    st->bindString(address.c_str());
    st->bindUInt64(&server);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(this->language, "IpAddress", address);
    load(row);
}

IpAddress::IpAddress(const IpAddress& other)
    : DbObject(_rules, other.language), id(other.id), serverId(other.serverId), interfaceId(other.interfaceId),
      interfaceName(other.interfaceName), _version(other._version), _address(other._address),
      _netmask(other._netmask), _found(other._found), _nat(other._nat)
{
    declare();
    modified = other.modified;
    errors = other.errors;
}

IpAddress& IpAddress::operator=(const IpAddress& other)
{
    if (this == &other)
        return *this;
    language = other.language;
    modified = other.modified;
    errors = other.errors;
    id = other.id;
    serverId = other.serverId;
    interfaceId = other.interfaceId;
    interfaceName = other.interfaceName;
    _version = other._version;
    _address = other._address;
    _netmask = other._netmask;
    _found = other._found;
    _nat = other._nat;
    return *this;
}

void IpAddress::load(DB::Row* row)
{
    setValues(row, "");
    id = row->uint64("IP_ID");
    serverId = row->isNull("IP_SERVERID") ? 0 : row->uint64("IP_SERVERID");
    interfaceId = row->isNull("IP_INTERFACEID") ? 0 : row->uint64("IP_INTERFACEID");
    if (!row->isNull("IF_NAME"))
        interfaceName = row->string("IF_NAME");
    _version = static_cast<uint8_t>(row->uint32("IP_VERSION"));
    _address = row->string("IP_ADDRESS") ? row->string("IP_ADDRESS") : "";
    _netmask = row->isNull("IP_NETMASK") ? 0 : row->int32("IP_NETMASK");
    _found = !row->isNull("IP_FOUND") && row->uint32("IP_FOUND") != 0;
}

bool IpAddress::natAddress(const std::string& value)
{
    try {
        _nat = static_cast<std::string>(::IpAddress(value));
        if (_nat.empty())
            throw std::runtime_error("no address");
    } catch (const std::exception&) {
        setError("natAddress", std::vector<const char*>{}, std::string(tr("Invalid IP address:")) + " " + value);
        throw InputException(errors);
    }
    setModified("natAddress");
    return true;
}

void IpAddress::edit(const nlohmann::json& input)
{
    fromJson(input);
}

void IpAddress::save(DB::Connection& conn, UserInfo&)
{
    if (id == 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "db id for IpAddress object is 0 (should never happen!)");
        throw NotAvailableException("Selected IP Address is not available!");
    }
    throwOnError();
    SqlFactory factory;
    updateEntry(factory, ENTRY_UPDATE);
    if (factory.size() == 0)
        return;
    std::string where = "IP_ID=:" + std::to_string(factory.size() + 1);
    auto st = factory.getUpdateStmt(conn, "IPS", where.c_str(), 0);
    st->bindUInt64(&id);
    st->execute();
}

bool IpAddress::updateDns(DB::Connection& conn)
{
    auto st = conn.prepare("SELECT IGA_GROUPID FROM IPGROUPADDRS WHERE IGA_IPID=:1");
    st->bindUInt64(&id);
    st->execute();
    std::vector<uint64_t> groups;
    while (DB::Row* row = st->fetchRow())
        groups.push_back(row->uint64("IGA_GROUPID"));
    st.reset();
    for (uint64_t group : groups)
        Subdomain::updateDnsByIpGroup(conn, group);
    return !groups.empty();
}

IpAddress::operator nlohmann::json() const
{
    nlohmann::json j = toJson(*rules, {});
    if (!_nat.empty())
        j["natAddress"] = _nat;
    else
        j.erase("natAddress");
    j["version"] = _version;
    j["address"] = _address;
    j["netmask"] = _netmask;
    j["found"] = _found;
    if (!interfaceName.empty())
        j["interface"] = interfaceName;
    return j;
}

IpAddress::IpAddress(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
