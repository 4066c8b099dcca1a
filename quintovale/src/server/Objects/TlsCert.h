#pragma once
// Certificates as the panel server's periodic check calls them. Least form
// until the certificate objects land here: no automated certificate exists
// yet, so none is due for renewal or a reminder.

namespace DB {
class Connection;
}

namespace Objects {

class TlsCert {
public:
    static void checkExpiring(DB::Connection&) {}
};

} // namespace Objects
