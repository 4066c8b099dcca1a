#include "agent/QvcpCliPacket.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"

#include <grp.h>
#include <pwd.h>
#include <vector>

namespace {

std::string userName(int32_t uid)
{
    if (uid < 0)
        return "";
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out) == 0 && out)
        return out->pw_name;
    return std::to_string(uid);
}

std::string groupName(int32_t gid)
{
    if (gid < 0)
        return "";
    std::vector<char> buf(16384);
    group gr{};
    group* out = nullptr;
    if (getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &out) == 0 && out)
        return out->gr_name;
    return std::to_string(gid);
}

} // namespace

QvcpCliPacket::QvcpCliPacket(const std::string& name, QvcpRequest& request)
    : QvcpPacket("cli." + name, 1)
    , _uid(request.getPeerUid())
    , _gid(request.getPeerGid())
    , _pid(request.getPeerPid())
    , _lang(request.getLanguage())
{
    setTaskId(request.getTaskId());
    setData(nlohmann::json());
}

QvcpCliPacket::~QvcpCliPacket() = default;

void QvcpCliPacket::setData(const nlohmann::json& data)
{
    QvcpPacket::setData(nlohmann::json{
        {"username", userName(_uid)}, {"groupname", groupName(_gid)}, {"pid", _pid}, {"lang", _lang}, {"data", data}});
}
