#pragma once
// The work of one change to a stored certificate that tells several
// services: its roll-out, once issued, to the contracts whose hosts serve
// it (their web server documents) and to the FTP, IMAP and SMTP services
// that present it, and the bus's word that its files changed. The
// certificate's own rows and jobs stay with it (Objects/Tls/), which reach
// this through the hook install() fills (Objects/Tls/CertificateHooks.h):
// TlsCert::deploy.
//
// Used for one request or job on the worker that runs it, with that
// worker's connection.

namespace DB {
class Connection;
}

namespace Objects {

class TlsCert;

class CertificateChange {
public:
    explicit CertificateChange(TlsCert& cert)
        : _cert(cert)
    {
    }

    // Rolls an issued certificate out; one in another state is left alone.
    void deploy(DB::Connection& db);

    // Fills the hook (Objects/Tls/CertificateHooks.h); before the first
    // request or job runs.
    static void install();

private:
    TlsCert& _cert;
};

} // namespace Objects
