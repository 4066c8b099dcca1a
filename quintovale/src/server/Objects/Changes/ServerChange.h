#pragma once
// What a change to a managed server tells the services on it: its forced
// removal releases the name servers from the DNS templates, an agent's
// login cancels the automated backups that could not run while it was
// away, and a changed IP group sends its web server's configuration. The
// server registry calls these through ServerHooks, which lies beneath the
// services; install() puts them there.

namespace Objects {

struct ServerChange {
    // Installs the hooks; the panel process does it at start, before it
    // serves a request or an agent.
    static void install();
};

} // namespace Objects
