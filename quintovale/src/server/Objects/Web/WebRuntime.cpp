#include "server/Objects/Web/WebRuntime.h"

#include "libtessel/DB/DB.h"

namespace Objects {

WebRuntime::WebRuntime(DB::Row* row, const std::string&)
{
    _id = row->uint64("WR_ID");
    if (const char* code = row->string("WR_CODE"))
        _code = code;
    if (const char* version = row->string("WR_VERSION"))
        _version = version;
    _restricted = row->uint32("WR_RESTRICTED") != 0;
}

nlohmann::json WebRuntime::compactJson() const
{
    nlohmann::json j = {{"restricted", _restricted}};
    if (!_code.empty())
        j["code"] = _code;
    if (!_version.empty())
        j["version"] = _version;
    return j;
}

} // namespace Objects
