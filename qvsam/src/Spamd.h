#pragma once
// One CHECK of a mail with spamd (its SPAMC/1.5 protocol) over a fresh
// connection, bounded in time and in the size of the answer read.

#include <optional>
#include <string>

namespace qvsam {

struct SpamdAnswer {
    double score = 0;
    double required = 0; // spamd's own level (the mailbox's preferences')
};

// `address`: "inet:host:port" (numeric) or "unix:/path". nullopt and the
// reason in `error` when spamd cannot be asked or answers otherwise than
// EX_OK.
std::optional<SpamdAnswer> spamdCheck(const std::string& address, const std::string& user,
                                      const std::string& message, int timeoutSeconds, std::string& error);

// The score out of spamd's "Spam: True ; 15.0 / 5.0" header line.
std::optional<SpamdAnswer> parseSpamdAnswer(const std::string& answer, std::string& error);

} // namespace qvsam
