#include "server/Objects/PanelMail/PanelSmtp.h"

#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"

namespace Objects::panelsmtp {

namespace {

// The customer the panel's administrator belongs to: the root of the tree.
constexpr uint64_t kProviderCustomer = 1;

void guard(MailTransportSmtp& transport, Owner owner)
{
    if (owner != Owner::Provider)
        transport.setAddressGuard(&PanelMailSettings::tenantMayConnect);
}

} // namespace

Owner ownerOf(uint64_t customerId)
{
    return customerId == kProviderCustomer ? Owner::Provider : Owner::BelowProvider;
}

Account accountOf(const PanelMailSettings& settings)
{
    Account out;
    out.owner = ownerOf(settings.getCustomerId());
    out.host = settings.getSmtpServer();
    out.port = std::to_string(settings.getSmtpPort());
    out.login = settings.getSmtpLogin();
    out.password = settings.getSmtpPassword();
    out.tls = HtmlMail::smtpTlsMode(settings);
    return out;
}

std::unique_ptr<MailTransportSmtp> open(const Account& account, unsigned long jobId,
                                        const MailTransportSmtp::completion_t& done)
{
    auto transport = std::make_unique<MailTransportSmtp>(jobId, account.host, account.port, account.login,
                                                         account.password, MailTransportSmtp::AUTH_LOGIN,
                                                         account.tls, done);
    guard(*transport, account.owner);
    return transport;
}

std::unique_ptr<MailTransportSmtp> openSession(const Account& account)
{
    auto transport = std::make_unique<MailTransportSmtp>(account.host, account.port, account.login,
                                                         account.password, MailTransportSmtp::AUTH_LOGIN,
                                                         account.tls);
    guard(*transport, account.owner);
    return transport;
}

} // namespace Objects::panelsmtp
