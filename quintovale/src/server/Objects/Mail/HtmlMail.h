#pragma once
// The mails the panel writes to its users. Sending them is not part of this
// build: a mail is logged without its body, and nothing is kept.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

class HtmlMail {
public:
    // Would render the Markdown body with the panel's mail settings and
    // send it to the user's contact address; peerIp fills ###IP###.
    static void sendMail(DB::Connection& conn, const std::string& peerIp, uint32_t userId, const std::string& subject,
                         const std::string& markdownBody);

    // For a request whose only purpose is a mail (a reset link, a
    // temporary password sent to an address): throws NotInBuildError
    // while mails cannot leave, so that nothing is stored for a mail that
    // never goes out and no success is answered for it.
    static void requireDelivery();
};
