#pragma once
// The agent's commands for mailboxes, on the agent's job-queue workers:
// each change goes first to the SMTP side and, when that succeeded, to the
// POP3/IMAP side of the Lua scripts, and is answered once; the mailbox
// sizes the panel asks for are read from the mailboxes' Maildir++
// "maildirsize" files under the scripts' root and reported as
// "mailquota.report". Static functions only, no state between requests.

class QvcpRouter;

class MailboxHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
