#include "server/Objects/Backup/BackupPlanSelection.h"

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

} // namespace Objects
