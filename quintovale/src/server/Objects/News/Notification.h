#pragma once
// The notifications of the web interface's header (servers not connected or
// not manageable, first-run set-up pending). Least form until the
// notification objects land here: no notification source exists in this
// build, so the list is empty, which the log says once.

#include "common/StandIn.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Notification {
public:
    virtual ~Notification() = default;
    virtual operator nlohmann::json() const = 0;

    static std::vector<std::unique_ptr<Notification>> getList(DB::Connection&, const UserInfo&)
    {
        notInBuildOnce("Header notifications (Notification)");
        return {};
    }
};

} // namespace Objects
