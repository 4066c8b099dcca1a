#pragma once
// The one list of the hooks through which the records and services beneath
// reach the changes (Objects/Servers/ServerHooks.h,
// Objects/Core/ContractHooks.h, Objects/Hosts/HostHooks.h,
// Objects/Tls/CertificateHooks.h). The panel process calls it at start,
// before the first request or agent is served, and so does every test
// program of the panel: a change added here reaches both, and a hook left
// out fails in both alike (each hook's get() throws std::logic_error).

namespace Objects {

void installChanges();

} // namespace Objects
