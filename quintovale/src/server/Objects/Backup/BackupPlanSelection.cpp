#include "server/Objects/Backup/BackupPlanSelection.h"

#include "libtessel/DB/DB.h"

#include <algorithm>

#include <limits>

namespace Objects {

void BackupPlanSelection::declare()
{
    const char* bad = "Invalid input";
    _rules = {
        {"id", TYPE_UINT, nullptr, FLAG_REQUIRED, bad, &_id, &BackupPlanSelection::id,
         FormCheck::urange(1, std::numeric_limits<uint64_t>::max()), {}},
        {"keep", TYPE_UINT, nullptr, FLAG_REQUIRED, bad, &_keep, &BackupPlanSelection::keep, FormCheck::urange(1, 999),
         {}},
    };
}

BackupPlanSelection::BackupPlanSelection(const std::string& language) : Object(_rules, language)
{
    declare();
}

BackupPlanSelection::BackupPlanSelection(const nlohmann::json& input, const std::string& language)
    : BackupPlanSelection(language)
{
    fromJson(input);
}

BackupPlanSelection::BackupPlanSelection(uint64_t planId, uint64_t keepCount, const std::string& language)
    : BackupPlanSelection(language)
{
    _id = planId;
    _keep = keepCount;
}

void BackupPlanSelection::insertEach(DB::Connection& db, const char* insertSql, uint64_t owner,
                                     const std::list<std::shared_ptr<basic_Object>>& selections)
{
    std::vector<uint64_t> done;
    for (const auto& element : selections) {
        auto* plan = dynamic_cast<const BackupPlanSelection*>(element.get());
        if (!plan)
            continue;
        uint64_t planId = plan->getId(), keep = plan->getKeep();
        if (std::find(done.begin(), done.end(), planId) != done.end())
            continue;
        done.push_back(planId);
        auto s = db.prepare(insertSql);
        s->bindUInt64(&owner);
        s->bindUInt64(&planId);
        s->bindUInt64(&keep);
        s->execute();
    }
}

BackupPlanSelection::BackupPlanSelection(DescribeRules) : Object(_rules, "en")
{
    declare();
}

} // namespace Objects
