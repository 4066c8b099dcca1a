#include "server/Objects/Web/PhpTemplate.h"

#include "server/Session/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <memory>

namespace Objects {

uint64_t PhpTemplate::getId(DB::Connection& db, const UserInfo& caller, const std::string& name)
{
    const bool isDefault = name == "default";
    uint64_t customer = caller.getCustomerId();
    std::unique_ptr<DB::Statement> s(db.prepare(isDefault ? "SELECT PT_ID FROM PHPTEMPLATES WHERE PT_ID=1 AND PT_CUSTOMERID=:1"
                                                          : "SELECT PT_ID FROM PHPTEMPLATES WHERE PT_CUSTOMERID=:1 AND PT_NAME=:2"));
    s->bindUInt64(&customer);
    if (!isDefault)
        s->bindString(name.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(caller.getLanguage(), "PhpTemplate", name);
    return row->uint64("PT_ID");
}

} // namespace Objects
