#pragma once
// One row of the event log as the event-log list shows it: the user names
// joined in, the stored (untranslated) message translated into the
// reader's language. Read-only.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Objects {

class EventLog : public DbObject<EventLog> {
public:
    EventLog(DB::Row* row, std::string language);
    ~EventLog() override = default;

    void load(DB::Row* row);
    operator nlohmann::json() const override;

private:
    uint64_t _level = 0;
    std::string _customer;
    std::string _user;
    std::string _realUser;
    Date _timestamp{static_cast<time_t*>(nullptr)};
    uint64_t _moduleId = 0;
    uint64_t _eventId = 0;
    std::string _message;
    std::string _data;
    std::vector<FormRules> _rules;
};

} // namespace Objects
