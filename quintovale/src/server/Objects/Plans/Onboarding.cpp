/*
 * Derives the first-run flag from the main administrator's password column and publishes it in an
 * atomic, so that getOnboarding can be read from other threads without a query.
 */
#include "server/Objects/Plans/Onboarding.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

std::atomic<bool> Onboarding::_onboarding{false};

Onboarding::Onboarding(const nlohmann::json&, std::string) {}

Onboarding::~Onboarding() = default;

void Onboarding::save(DB::Connection&, const UserInfo&)
{
    throw basic_Object::NotAvailableException("The first-run dialog's settings are not part of this build");
}

void Onboarding::checkOnboarding(DB::Connection& db)
{
    std::unique_ptr<DB::Statement> st(
        db.prepare("SELECT U_PASSWORD FROM USERS WHERE U_ID=1 AND U_CUSTOMERID=1"));
    st->execute();
    DB::Row* row = st->fetchRow();
    // The NULL test comes first, so the text is not indexed for a NULL column; a missing row gives
    // false.
    const bool pending = row && (row->isNull("U_PASSWORD") || row->string("U_PASSWORD")[0] == '\0');
    _onboarding.store(pending);
}

} // namespace Objects
