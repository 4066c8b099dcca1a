#pragma once
// Renders one page of a contract's site to a PNG with Debian's headless
// Chromium, so that the panel can show a preview of it.
//
// The page is a tenant's: whatever it asks the browser to load is hostile.
// The browser is started without a shell, with an empty environment, as an
// unprivileged user when the panel runs as root, in its own process group
// and with a profile directory of its own that is removed afterwards. Its
// host-resolver rules map only the contract's host on its scheme's port to
// the address of the contract's own web server, never to what DNS says;
// the last rule maps every other host, address literals (loopback too) and
// the contract's host on other ports included, to nothing, so that what the
// page loads from elsewhere and redirects to other hosts go nowhere. As a
// second wall, every request that does not go to the contract's host is
// sent to a proxy whose own name does not resolve, and WebRTC may use no
// UDP of its own. The whole run is bounded in time (the process group is
// killed at the limit) and the picture in size.
//
// Threads: render() blocks its caller for at most the time limit and uses
// no shared state; any thread may call it (the job-queue workers do).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SiteRenderer {

struct Target {
    bool tls = false;
    // The contract's host name, as the browser asks for it (Host and SNI).
    std::string host;
    // The contract's web server: its address and its HTTP or HTTPS port.
    std::string address;
    uint16_t port = 0;
    // The caller's language (Accept-Language); ignored unless it is a
    // plain language tag.
    std::string language;
};

struct Limits {
    std::chrono::milliseconds time{30000};
    size_t maxBytes = 8 * 1024 * 1024;
    // Where the browser's profile directory is made (the browser's user
    // must be able to pass through it).
    std::string workDir = "/tmp";
};

struct Result {
    bool ok = false;
    std::string png;
    // Why there is no picture: for the log and the screenshot's record,
    // never with a text of the page in it.
    std::string error;
};

// The browser the panel runs: the program itself, not Debian's wrapper
// script, which would need a shell.
extern const char* const kProgram;

// Refuses (std::invalid_argument) a host that is not a plain DNS name or
// an address that is not an IP address: both end up in the browser's
// resolver rules, where a comma or a blank would add a rule of its own.
void check(const Target& target);

// The browser's arguments for the target, with the profile directory and
// the output file; the page's URL comes last.
std::vector<std::string> arguments(const Target& target, const std::string& profile, const std::string& output);

Result render(const Target& target, const Limits& limits, const std::string& program = kProgram);

} // namespace SiteRenderer
