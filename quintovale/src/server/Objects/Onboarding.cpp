#include "server/Objects/Onboarding.h"

#include "libtessel/DB/DB.h"

#include <atomic>
#include <memory>

namespace Objects {

namespace {

std::atomic<bool> onboarding{false};

} // namespace

void Onboarding::checkOnboarding(DB::Connection& conn)
{
    std::unique_ptr<DB::Statement> st(
        conn.prepare("SELECT U_PASSWORD FROM USERS WHERE U_ID=1 AND U_CUSTOMERID=1"));
    st->execute();
    DB::Row* row = st->fetchRow();
    const char* password = row ? row->string("U_PASSWORD") : nullptr;
    onboarding = row && (!password || !*password);
}

bool Onboarding::getOnboarding()
{
    return onboarding;
}

} // namespace Objects
