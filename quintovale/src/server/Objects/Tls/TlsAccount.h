#pragma once
// Accounts of the panel's customers at certificate authorities.
//
// Least form until the account objects land here: only the start-up
// migration from the former table layout.

#include "common/StandIn.h"

namespace DB {
class Connection;
}

namespace Objects {

class TlsAccount {
public:
    // One-time conversion of accounts kept in the former table layout. The
    // former layout belongs to older schema versions, which the start
    // refuses before this runs (the schema upgrade is not part of this
    // build): a database that gets here holds no such account.
    static void migrateOld(DB::Connection&) { notInBuildOnce("Conversion of former certificate accounts (TlsAccount)"); }
};

} // namespace Objects
