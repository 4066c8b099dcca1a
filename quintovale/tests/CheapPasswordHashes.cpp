// Linked into the test programs whose cases do not measure password hashing
// (hashcost.cmake): the users their fixtures make and the logins they make
// them with get a PBKDF2 count of about a thousand instead of the product's
// third of a million. What is stored and checked keeps its form, and a
// stored value of any count is still read.

#include "server/Objects/Users/PasswordHash.h"

namespace {

// Before main, hence before the first case and before the stand-in hash of
// unknown logins is made once per process.
const bool kLowered = [] {
    PasswordHash::lowerCostForTests(1000, 100);
    return true;
}();

} // namespace
