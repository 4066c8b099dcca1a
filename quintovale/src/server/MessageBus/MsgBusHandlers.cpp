#include "server/MessageBus/MsgBusHandlers.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"

namespace msgBusHandlers {

void addRoutes()
{
    msgBus.connect(MessageBusTypes::FtpAccountCreated, UUIDv4(), &Objects::Account::handleFtpAccountCreated);
    for (MessageBusTypes topic : {MessageBusTypes::FtpAccountDeleted, MessageBusTypes::DatabaseDeleted,
             MessageBusTypes::MailboxDeleted, MessageBusTypes::TlsCertDeleted, MessageBusTypes::BackupDeleted,
             MessageBusTypes::SiteBuilderSiteDeleted})
        msgBus.connect(topic, UUIDv4(), &Objects::Account::handleAccountObjectDeletion);
}

} // namespace msgBusHandlers
