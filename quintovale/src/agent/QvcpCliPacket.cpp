#include "agent/QvcpCliPacket.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"

#include <grp.h>
#include <pwd.h>

#include <stdexcept>
#include <vector>

namespace {

std::string userName(int32_t uid)
{
    if (uid < 0)
        return "";
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out) != 0 || !out)
        throw std::runtime_error("user not found");
    return out->pw_name;
}

std::string groupName(int32_t gid)
{
    if (gid < 0)
        return "";
    std::vector<char> buf(16384);
    group gr{};
    group* out = nullptr;
    if (getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &out) != 0 || !out)
        throw std::runtime_error("group not found");
    return out->gr_name;
}

bool reserved(const std::string& name)
{
    return name == "username" || name == "groupname" || name == "pid" || name == "lang" || name == "data";
}

} // namespace

QvcpCliPacket::QvcpCliPacket(const std::string& name, QvcpRequest& request)
    : QvcpPacket("cli." + name, 1)
    , _user(userName(request.getPeerUid()))
    , _group(groupName(request.getPeerGid()))
    , _pid(request.getPeerPid())
    , _lang(request.getLanguage())
{
    setTaskId(request.getTaskId());
    rebuild();
}

QvcpCliPacket::~QvcpCliPacket() = default;

void QvcpCliPacket::setParam(const std::string& name, const std::string& value)
{
    if (reserved(name))
        throw std::invalid_argument("the given name is not allowed");
    _params[name] = value;
    rebuild();
}

void QvcpCliPacket::setData(const nlohmann::json& data)
{
    _data = data;
    rebuild();
}

void QvcpCliPacket::rebuild()
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : _params)
        out[name] = value;
    out["username"] = _user;
    out["groupname"] = _group;
    out["pid"] = _pid;
    out["lang"] = _lang;
    out["data"] = _data;
    QvcpPacket::setData(out);
}
