/*
 * Turns each limit command into one call on the shared QVPolicyD object and one reply. set() and
 * remove() report an exception from that call as success false, with its text in detail. get() has
 * no such catch, so its database error travels on to the caller, as a bad argument does in all
 * three.
 */
#include "PolicyDHandler.h"

#include "ClientChild.h"
#include "QVPolicyD.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"

#include <nlohmann/json.hpp>

#include <string>

namespace {

// Not owned. policy() dereferences it, so setPolicy() has to come first and the object has to
// outlive the last command.
QVPolicyD* g_policy = nullptr;

QVPolicyD& policy()
{
    return *g_policy;
}

void answer(QvcpRequest& request, const nlohmann::json& data)
{
    QvcpPacket packet(request, nlohmann::json(), ".status");
    packet.setData(data);
    request.answer(packet);
}

// JSON's own conversion: integers cut to 32 bits, fractions towards zero,
// booleans as 0 or 1, anything else a type error.
int number(nlohmann::json& data, const char* key)
{
    return data[key].get<int>();
}

} // namespace

void PolicyDHandler::setPolicy(QVPolicyD* policyd)
{
    g_policy = policyd;
}

void PolicyDHandler::set(EventLoop&, ProtocolClient&, QvcpRequest& request, nlohmann::json& data)
{
    DB::Connection conn = DbPool::getConnection();
    // A missing key becomes null here and get_ref() throws a type error, ahead of the try block,
    // so no reply is built.
    std::string mail = data["mail"].get_ref<const std::string&>();
    int interval1 = number(data, "interval1");
    int limit1 = number(data, "limit1");
    int interval2 = -1;
    int limit2 = -1;
    // The second limit is taken only as a pair: interval2 alone leaves both at -1, and setUser()
    // then writes that over a second limit stored earlier.
    if (data.contains("interval2") && data.contains("limit2")) {
        interval2 = number(data, "interval2");
        limit2 = number(data, "limit2");
    }
    nlohmann::json out = {{"mail", mail}};
    try {
        policy().setUser(conn, mail, interval1, limit1, interval2, limit2);
        out["success"] = true;
    } catch (const std::exception& e) {
        out["success"] = false;
        out["detail"] = e.what();
    }
    answer(request, out);
}

void PolicyDHandler::remove(EventLoop&, ProtocolClient&, QvcpRequest& request, nlohmann::json& data)
{
    DB::Connection conn = DbPool::getConnection();
    std::string mail = data["mail"].get_ref<const std::string&>();
    nlohmann::json out = {{"mail", mail}};
    try {
        policy().deleteUser(conn, mail);
        out["success"] = true;
    } catch (const std::exception& e) {
        out["success"] = false;
        out["detail"] = e.what();
    }
    answer(request, out);
}

void PolicyDHandler::get(EventLoop&, ProtocolClient&, QvcpRequest& request, nlohmann::json& data)
{
    DB::Connection conn = DbPool::getConnection();
    std::string mail = data["mail"].get_ref<const std::string&>();
    nlohmann::json out = nlohmann::json::object();
    // For an unknown account the loop does not run: the reply has success true and no data key.
    for (const PolicyUser& u : policy().getUser(conn, mail)) {
        out["data"].push_back({
            {"mail", u.user},
            {"interval1", u.interval1},
            {"limit1", u.limit1},
            {"interval2", u.interval2},
            {"limit2", u.limit2},
            {"sum", u.sum},
        });
    }
    out["success"] = true;
    answer(request, out);
}
