#include "server/Objects/Onboarding.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

std::atomic<bool> Onboarding::_onboarding{false};

void Onboarding::checkOnboarding(DB::Connection& db)
{
    std::unique_ptr<DB::Statement> st(
        db.prepare("SELECT U_PASSWORD FROM USERS WHERE U_ID=1 AND U_CUSTOMERID=1"));
    st->execute();
    DB::Row* row = st->fetchRow();
    const bool pending = row && (row->isNull("U_PASSWORD") || row->string("U_PASSWORD")[0] == '\0');
    _onboarding.store(pending);
}

} // namespace Objects
