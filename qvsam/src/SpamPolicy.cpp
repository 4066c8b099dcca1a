/*
 * Turns tab-separated text into one spam filter per mailbox and decides on a mail in two stages,
 * first by sender, then by score. parseSettings builds a map keyed by lower-case address, and the
 * later functions lower each recipient before looking it up, so both sides must keep to that.
 * listVerdict settles what the allow and deny lists can settle; when it returns nothing, the
 * decision is left to scoreVerdict. A mail gets one verdict for all its recipients, so both stages
 * weigh their filters against each other. Nothing is kept between calls.
 */
#include "SpamPolicy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qvsam {

namespace {

// Empty pieces are kept, and the result has at least one element. parseSettings needs this: a line
// ending in two tabs still has its two empty list fields and so counts six.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        const size_t end = text.find(sep, at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return out;
        at = end + 1;
    }
}

std::string lower(std::string s)
{
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A score level: a positive finite number, written with digits and one
// point only (strtod would also take "inf", "nan" and hexadecimal).
std::optional<double> level(const std::string& text)
{
    if (text.empty() || text.size() > 32 || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The character check lets "." and "1.2.3" through. strtod reads nothing of the first and
    // stops after "1.2" in the second, so end falls short of the text and both are refused.
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0)
        return std::nullopt;
    return v;
}

// Takes lower-case digits only: "5b5d" gives "[]", "5B5D" is refused. Empty text is valid and
// means an empty prefix.
std::optional<std::string> unhex(const std::string& text)
{
    if (text.size() % 2 != 0 || text.size() > 512)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        // The prefix goes into the Subject header: a control character
        // there would start a header of the sender's choosing.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        out += c;
    }
    return out;
}

// Also used for the mailbox name. Comma and tab are not among the characters, since they separate
// patterns and fields.
bool patternChars(const std::string& p)
{
    if (p.empty() || p.size() > 250)
        return false;
    for (unsigned char c : p)
        if (!std::isalnum(c) && std::string("+_&%=~.*@-").find(static_cast<char>(c)) == std::string::npos)
            return false;
    return true;
}

std::optional<std::vector<std::string>> patterns(const std::string& field)
{
    std::vector<std::string> out;
    // Without this, split would return one empty piece, patternChars would refuse it, and no
    // mailbox could have an empty list.
    if (field.empty())
        return out;
    for (const auto& p : split(field, ',')) {
        // One bad pattern voids the whole field and with it the line, so a list is never applied
        // in part.
        if (!patternChars(p))
            return std::nullopt;
        out.push_back(lower(p));
    }
    return out;
}

// "*" matches any run of characters, everything else itself; iterative
// with one back-track point, so a pattern of many stars stays linear.
bool glob(const std::string& p, const std::string& s)
{
    size_t pi = 0, si = 0, star = std::string::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (pi < p.size() && p[pi] == s[si]) {
            ++pi;
            ++si;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one more character and matching resumes after it.
            // For "a*bc" on "abbc" the star first takes nothing, "c" fails against the second "b",
            // then the star takes one "b" and the rest fits.
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool onList(const std::vector<std::string>& list, const std::string& sender)
{
    return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return senderMatches(p, sender); });
}

} // namespace

// A bad line is reported and skipped while the others still apply. errors may be null; numbers
// count comments and blank lines too.
Settings parseSettings(const std::string& text, std::vector<std::string>* errors)
{
    Settings out;
    size_t number = 0;
    for (const auto& line : split(text, '\n')) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const auto f = split(line, '\t');
        std::optional<double> warn, reject;
        std::optional<std::string> prefix;
        std::optional<std::vector<std::string>> allow, deny;
        // The key must be one full address, as it is looked up exactly. If this check fails, the
        // values below stay unset and the line ends up in the same error branch.
        if (f.size() == 6 && patternChars(f[0]) && f[0].find('*') == std::string::npos &&
            f[0].find('@') != std::string::npos) {
            warn = level(f[1]);
            reject = level(f[2]);
            prefix = unhex(f[3]);
            allow = patterns(f[4]);
            deny = patterns(f[5]);
        }
        if (!warn || !reject || !prefix || !allow || !deny) {
            if (errors && errors->size() < 5)
                errors->push_back("line " + std::to_string(number) + ": " + line.substr(0, 80));
            continue;
        }
        // A later line for the same mailbox replaces the earlier one, even if they differ in case.
        out[lower(f[0])] = MailboxFilter{*warn, *reject, *prefix, *allow, *deny};
    }
    return out;
}

// Only the sender is lowered here; the pattern must already be lower case, as patterns() leaves
// it.
bool senderMatches(const std::string& pattern, const std::string& sender)
{
    const std::string s = lower(sender);
    if (pattern.find('@') == std::string::npos) {
        // "*.domain" and "domain": the sender's domain.
        const size_t at = s.rfind('@');
        // "*.example.com" matches "a.example.com" but not "example.com", because the point has to
        // match too. A sender without "@", such as the empty one, matches no domain pattern, not
        // even "*".
        return at != std::string::npos && glob(pattern, s.substr(at + 1));
    }
    return glob(pattern, s);
}

std::string firstFiltered(const Settings& s, const std::vector<std::string>& recipients)
{
    for (const auto& r : recipients)
        if (s.count(lower(r)))
            return lower(r);
    return "";
}

std::optional<Verdict> listVerdict(const Settings& s, const std::string& sender,
                                   const std::vector<std::string>& recipients)
{
    bool anyFiltered = false, allAllow = true;
    for (const auto& r : recipients) {
        const auto it = s.find(lower(r));
        if (it == s.end())
            continue;
        anyFiltered = true;
        // A single deny ends the loop for all recipients and outranks any allow, including one of
        // the same mailbox.
        if (onList(it->second.deny, sender))
            return Verdict{Action::Reject, 0, ""};
        if (!onList(it->second.allow, sender))
            allAllow = false;
    }
    // Recipients without a filter have no say. If one of two filtered mailboxes allows the sender
    // and the other does not, the score decides.
    if (!anyFiltered || allAllow)
        return Verdict{Action::Accept, 0, ""};
    return std::nullopt;
}

Verdict scoreVerdict(const Settings& s, const std::vector<std::string>& recipients, double score)
{
    // Without recipients the loop would never clear this flag, and the mail would be rejected.
    bool allReject = !recipients.empty();
    const MailboxFilter* lowest = nullptr;
    for (const auto& r : recipients) {
        const auto it = s.find(lower(r));
        if (it == s.end()) {
            // One unfiltered recipient rules out rejection for everybody, but the mail can still
            // be marked.
            allReject = false;
            continue;
        }
        if (score < it->second.reject)
            allReject = false;
        // With levels 5/10 and 3/20 and a score of 12, the second mailbox prevents rejection and,
        // having the lower warn level, supplies the prefix. On a tie the earlier recipient's
        // filter stays.
        if (!lowest || it->second.warn < lowest->warn)
            lowest = &it->second;
    }
    if (allReject)
        return Verdict{Action::Reject, 0, ""};
    if (lowest && score >= lowest->warn)
        return Verdict{Action::Mark, lowest->warn, lowest->subjectPrefix};
    return Verdict{Action::Accept, 0, ""};
}

} // namespace qvsam
