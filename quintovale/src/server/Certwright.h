#pragma once
// The panel's side of the certificate module: the provider files that tell
// it which certificate authorities it may order from.
//
// Least form until the certificate providers land here: storing providers
// is not part of this build. A start without provider files goes on; a
// provider file that is there cannot be honoured, so the start ends rather
// than run without the providers the installation asked for.

#include <string>

namespace DB {
class Connection;
}
class EventLoop;

class Certwright {
public:
    // Loads every provider file "tls-*.json" of the directory; 0 when the
    // start may go on, else the exit status (64), the reason logged.
    static int loadProviders(DB::Connection& connection, EventLoop& loop, const std::string& directory);
};
