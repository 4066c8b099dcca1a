#pragma once
// The session reference a custom link hands to an outside page in its "sid"
// parameter. The page must never hold the browser's session id: that would
// let it act as the user. It gets instead 24 URL-safe Base64 characters of
// HMAC-SHA256, keyed with the installation's session salt, over the
// session's slot, login time and slot number: the same for every link of
// one login, another after the slot is reused, and of no use as a session
// id. The panel's frame check maps it back by finding the live session
// whose reference it is.
//
// Any worker thread, each with its own connection.

#include <string>

namespace DB {
class Connection;
}
class WebSession;

class FrameToken {
public:
    FrameToken() = delete;

    static std::string of(DB::Connection& db, const WebSession& session);
    // The id text under which WebSession(db, request, idText) opens the
    // live panel session that ref names; Http::exception 401 "Invalid
    // session id" when no live session has that reference. Reads each live
    // panel session's slot once: the cost grows with the sessions open.
    static std::string sessionIdText(DB::Connection& db, const std::string& ref);
};
