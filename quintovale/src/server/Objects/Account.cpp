/*
 * Three static Account functions with empty bodies: they return at once and leave a passed status
 * untouched.
 */
#include "server/Objects/Account.h"

namespace Objects {

void Account::checkPendingOperations(DB::Connection&, uint64_t, uint64_t, uint64_t, uint32_t) {}

void Account::handleAccountObjectDeletion(nlohmann::json, QvMessageBus::status&) {}

void Account::handleFtpAccountCreated(nlohmann::json, QvMessageBus::status&) {}

} // namespace Objects
