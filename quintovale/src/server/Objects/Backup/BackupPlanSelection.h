#pragma once
// One backup plan chosen for a hosting contract or a hosting plan, with the
// number of backups of that plan that are kept.

#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class BackupPlanSelection : public Object<BackupPlanSelection> {
public:
    // Only the field rules, for the API document.
    explicit BackupPlanSelection(DescribeRules);
    explicit BackupPlanSelection(const std::string& language);
    // From input; InputException with the field errors.
    BackupPlanSelection(const nlohmann::json& input, const std::string& language);
    BackupPlanSelection(uint64_t planId, uint64_t keepCount, const std::string& language);
    ~BackupPlanSelection() override = default;

    bool id(uint64_t v) { return set("id", {}, _id, v); }
    bool keep(uint64_t v) { return set("keep", {}, _keep, v); }
    uint64_t getId() const { return _id; }
    uint64_t getKeep() const { return _keep; }

    // Writes the selections of one contract or plan with insertSql, whose
    // placeholders are (owner, plan, keep): each plan once, the first keep
    // count of a plan named twice winning.
    static void insertEach(DB::Connection& db, const char* insertSql, uint64_t owner,
                           const std::list<std::shared_ptr<basic_Object>>& selections);

private:
    void declare();

    uint64_t _id = 0;
    uint64_t _keep = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
