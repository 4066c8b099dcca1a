#pragma once
// Every SMTP connection the panel makes with a customer's mail settings is
// opened here, whatever sends the mail (a notice, a reset, a reminder, the
// login information, a mass mail or its report, the spool, a test mail).
// The settings of a customer below the provider name a host of a tenant's
// choosing: such a transfer asks, right before each connect, whether the
// address it is about to reach is one the panel's host keeps for itself or
// its link (PanelMailSettings::tenantMayConnect). The guard is on the
// resolved address and at connect time, so a name that resolved elsewhere
// when it was saved cannot bring loopback back later. A refused address
// ends the transfer before any connection, as a mail refused for good:
// such a mail is not sent by the provider's settings instead, since it
// carries the reseller's own sender and the provider's server would send
// it under the provider's login.
//
// Any thread but the loop's may open a transport (the transfer itself runs
// on the loop, as MailTransportSmtp says).

#include "libtessel/Util/MailTransport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Objects {

class PanelMailSettings;

namespace panelsmtp {

// Whose settings a transfer uses. The provider's own (the administrator's
// customer) may name its host's relay on loopback; everyone else's may not.
enum class Owner { Provider, BelowProvider };
Owner ownerOf(uint64_t customerId);

struct Account {
    Owner owner = Owner::BelowProvider;
    std::string host;
    std::string port;
    std::string login;
    std::string password;
    MailTransportSmtp::TlsModes tls = MailTransportSmtp::TLS_OPPORTUNISTIC;
};
// The SMTP account of the settings, owned by the customer they belong to.
Account accountOf(const PanelMailSettings& settings);

// A transport for one mail (MailTransport::send). Throws what the
// transport's constructor throws (std::overflow_error at the host's limit).
std::unique_ptr<MailTransportSmtp> open(const Account& account, unsigned long jobId,
                                        const MailTransportSmtp::completion_t& done);
// A transport for a session of mails (sendSession).
std::unique_ptr<MailTransportSmtp> openSession(const Account& account);

} // namespace panelsmtp
} // namespace Objects
