#pragma once
// A stored certificate's roll-out tells the services that use it (the
// contracts' web servers, FTP, IMAP, SMTP), which lie beside and above the
// certificates: the work is Objects/Changes/CertificateChange.h, and the
// certificates' own jobs reach it through this hook, which the changes'
// floor installs at start (CertificateChange::install), before the first
// request or job runs, as the server registry's hooks are
// (Objects/Servers/ServerHooks.h).
//
// The hook runs synchronously on the caller's thread. Called before it was
// installed it throws std::logic_error: an issued certificate must not be
// reported as rolled out when nothing was told of it.

#include <functional>

namespace DB {
class Connection;
}

namespace Objects {

class TlsCert;

struct CertificateHooks {
    // CertificateChange(cert).deploy.
    using Deploy = std::function<void(DB::Connection&, TlsCert&)>;

    Deploy deploy;

    // A second installation (a test program and a panel it starts
    // in-process) swaps it and keeps the first alive for readers still
    // holding it.
    static void install(CertificateHooks hooks);
    // The installed hook; std::logic_error when none was.
    static const CertificateHooks& get();
};

} // namespace Objects
