#include "server/Objects/Core/AgentTexts.h"

#include "libtessel/Util/I18n.h"

#include <optional>
#include <vector>

namespace {

// What the agent says, as it says it; each is a msgid of the catalogues.
// "%s" stands for a part the agent fills in (a name, a path, a checker's
// output) and matches any text, the shortest first.
const char* const kKnown[] = {
    // quintovale/src/agent/handlers/FtpAccountHandler.cpp
    "Not adding account '%s' (forbidden action)",
    "Not updating account '%s' (forbidden action)",
    "Not deleting account '%s' (forbidden action)",
    "missing input",
    // services.lua and the agent's service handler
    "the init script failed",
    "the init script's state could not be read",
    "no init script for this unit",
    "invalid action",
    // accounts.lua
    "no FTP account %s",
    "login %s is a system user",
    "path lies outside the web space: %s",
    "path holds a colon: %s",
    "no web space user %s",
    "user %s is no web space of this host",
    "user %s exists and is no web space of this host",
    "group %s exists without its user",
    "the FTP user file cannot be written",
    "the password holds a control character",
    "unknown shell: %s",
    "the crontab of %s cannot be removed",
    "the web configuration of %s cannot be removed",
    // cron.lua
    "no system user %s",
    "cron command is not allowed: %s",
    "cron command is only blanks: %s",
    "cron command begins with an asterisk, which cron cannot read: %s",
    // the services' modules
    "cannot reload Postfix: %s",
    "cannot reload named: %s",
    "apache2 did not stop within 30 seconds for its change of MPM",
    // mailfilter.lua and postsrsd.lua: a mail filter switched on that the
    // host cannot run
    "%s does not answer at %s (%s)",
    "the virus scanner is switched on, but ClamAV is not installed here (clamav-daemon and clamav-milter)",
    "greylisting is switched on, but postgrey is not installed here",
    "the spam filter is switched on, but SpamAssassin's spamd is not installed here",
    "SRS is switched on, but postsrsd does not answer on %s: %s",
};

std::vector<std::string> split(const std::string& format)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at = format.find("%s"); at != std::string::npos; at = format.find("%s", from)) {
        parts.push_back(format.substr(from, at - from));
        from = at + 2;
    }
    parts.push_back(format.substr(from));
    return parts;
}

// The filled-in parts when the text is the format, else nothing.
std::optional<std::vector<std::string>> match(const std::vector<std::string>& parts, const std::string& text)
{
    if (parts.size() == 1) {
        if (text == parts[0])
            return std::vector<std::string>();
        return std::nullopt;
    }
    const std::string& first = parts.front();
    const std::string& last = parts.back();
    if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
        text.compare(text.size() - last.size(), last.size(), last) != 0)
        return std::nullopt;
    std::vector<std::string> values;
    size_t at = first.size();
    const size_t end = text.size() - last.size();
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        const size_t next = text.find(parts[i], at);
        if (next == std::string::npos || next + parts[i].size() > end)
            return std::nullopt;
        values.push_back(text.substr(at, next - at));
        at = next + parts[i].size();
    }
    values.push_back(text.substr(at, end - at));
    return values;
}

} // namespace

std::string AgentTexts::translate(const std::string& language, const std::string& text)
{
    if (language.empty() || language == "en")
        return text;
    for (const char* known : kKnown) {
        const std::vector<std::string> parts = split(known);
        const auto values = match(parts, text);
        if (!values)
            continue;
        // The values go in by place, never through a format: an agent's
        // text may hold a "%" of its own.
        const std::vector<std::string> translated = split(I18n::gettext(language, known));
        if (translated.size() != parts.size())
            return text;
        std::string out = translated[0];
        for (size_t i = 0; i < values->size(); ++i)
            out += (*values)[i] + translated[i + 1];
        return out;
    }
    return text;
}

bool AgentTexts::isKnown(const std::string& text)
{
    for (const char* known : kKnown)
        if (match(split(known), text))
            return true;
    return false;
}
