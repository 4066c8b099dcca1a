#include "server/Objects/Mailbox.h"

#include "libtessel/DB/DB.h"

#include <vector>

namespace Objects {

uint64_t Mailbox::countByAccount(DB::Connection& db, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(db.prepare("SELECT COUNT(*) AS MBCOUNT FROM MAILBOXES WHERE MB_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("MBCOUNT") : 0;
}

bool Mailbox::deleteBy(DB::Connection& db, uint64_t contractId, uint64_t, unsigned int, bool)
{
    return nothingLeftToDelete(countByAccount(db, contractId), "mailboxes", contractId);
}

void Mailbox::accountPolicyLimitUpdated(DB::Connection& db, uint64_t contractId)
{
    std::vector<uint64_t> boxes;
    {
        std::unique_ptr<DB::Statement> s(db.prepare("SELECT MB_ID FROM MAILBOXES WHERE MB_CONTRACTID=:1"));
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            boxes.push_back(row->uint64("MB_ID"));
    }
    for (uint64_t box : boxes) {
        uint32_t status = 16;
        std::unique_ptr<DB::Statement> s(db.prepare("UPDATE MAILBOXES SET MB_STATUS=:1 WHERE MB_ID=:2"));
        s->bindUInt32(&status);
        s->bindUInt64(&box);
        s->execute();
    }
}

} // namespace Objects
