#pragma once
// The agent's commands for mailboxes: each change goes first to the SMTP
// side and, when that succeeded, to the POP3/IMAP side of the Lua scripts.
// Mailbox quota reports are not part of this build yet.

class QvcpRouter;

class MailboxHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
