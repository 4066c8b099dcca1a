#pragma once
// What the browser's header tells a logged-in panel user: computed afresh
// for every delivery of the main page from the server registry and the
// rights, never stored. Today the one cause is a managed server the user
// may use whose agent is not connected; the key stays the same for the same
// cause on every load, so the browser can remember what it already showed.
//
// A plain value; getList runs on a job-queue worker with that worker's
// connection and takes the registry's lock once per server.

#include "libtessel/Util/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <list>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Notification {
public:
    enum class class_t {
        generic,
        server,
    };

    Notification(std::string key, std::string title, class_t cls);

    void setPath(std::string path) { _path = std::move(path); }
    void setHint(std::string hint) { _hint = std::move(hint); }
    void setName(std::string name) { _name = std::move(name); }
    void setTs(Date ts) { _ts = ts; }

    // The user's notifications, texts in the user's language. Database and
    // registry failures pass on; no partial list is returned.
    static std::list<Notification> getList(DB::Connection& conn, const UserInfo& user);

    operator nlohmann::json() const;

private:
    std::string _key;
    std::string _title;
    class_t _class;
    std::string _path;
    std::string _hint;
    std::string _name;
    Date _ts{static_cast<time_t*>(nullptr)};
};

} // namespace Objects
