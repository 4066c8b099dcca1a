// The mailbox's field rules and their setters: what JSON input may hold,
// and the change names save looks up.

#include "server/Objects/Mail/Mailbox.h"

#include "server/Maintenance/SpamThresholds.h"
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace Objects {

namespace {

using InputPath = std::vector<const char*>;

const char* const kInvalid = "Invalid input";

const char* const kMailboxNamePattern = "(?is)^(([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?)|\\*)$";
const char* const kDomainPattern =
    "(*UTF8)(?s)(?=^.{3,254}$)(?=^.{1,63}(\\..{1,63})+$)(?!^.*\\.\\d+$)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}"
    "\\p{N}\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+$";
const char* const kDescriptionPattern = "(*UTF8)(?s)^(?=.{0,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kMailboxPasswordPattern = "(?s)^(?=.{1,222}$)[[:print:]]*$";
const char* const kAutoConfigPattern = "^(imap-pop3|pop3-imap|imap-only|pop3-only|disabled)$";
const char* const kBccPattern =
    "(?is)(?=^.{0,255}$)^([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?"
    "\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)?$";
const char* const kAliasPattern = "(?is)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?$";
const char* const kSpamListPattern =
    "(?is)(?=^.{0,250}$)^(([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?|\\*)@(?:[a-z0-9](?:[a-z0-9-]*"
    "[a-z0-9])?\\.)+)|(\\*\\.(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)?)[a-z0-9](?:[a-z0-9-]*[a-z0-9]?)$";
const char* const kSubjectPattern = "(*UTF8)(?s)^(?=.{1,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kTextPattern = "(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";
const char* const kForwardPattern =
    "(?is)(?=^.{0,255}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*"
    "[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";

// The stores are signed 64-bit on both databases, and the quota is kept in
// bytes: larger values would wrap, so the rules stop where the columns do.
constexpr uint64_t kQuotaMax = uint64_t(std::numeric_limits<int64_t>::max()) / 1024;
constexpr uint64_t kLimitMax = uint64_t(std::numeric_limits<int64_t>::max());
// Thresholds are stored as hundredths, and the agent writes them for qvsam
// as such: a score from one hundredth (less would be stored as 0) to a
// million, the agent's own bounds, so that what is taken here is never
// refused there at a later change of the mailbox.
constexpr double kThresholdMin = SpamThresholds::kHundredthsMin / 100.0;
constexpr double kThresholdMax = SpamThresholds::kHundredthsMax / 100.0;

// "$" in these patterns also matches before a final line feed, so a value
// ending in one would pass them; names and addresses end up as keys and
// values of the mail server's map files, where a line break or other
// control character starts a new entry.
bool hasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// The sum of the element lengths plus the element count, the measure of a
// spam list's size.
size_t listSize(const std::vector<std::string>& list)
{
    size_t total = list.size();
    for (const auto& element : list)
        total += element.size();
    return total;
}

} // namespace

const std::vector<std::pair<std::string, uint8_t>> Mailbox::_selfServiceWhitelist = {
    {"password", 0}, {"autoConfig", 0}, {"greylisting", 0}, {"spamfilter", 0}, {"autoreply", 0}, {"forward", 0},
};

void Mailbox::declare()
{
    const auto text = [](const char* name, const char* column, uint8_t flags, std::string* member,
                         bool (Mailbox::*setter)(const std::string&), const char* pattern) {
        return FormRules{name, TYPE_STRING, column, flags, kInvalid, member, setter, FormCheck::regex(pattern), {}};
    };
    const auto list = [](const char* name, std::vector<std::string>* member,
                         bool (Mailbox::*setter)(const std::vector<std::string>&), const char* pattern) {
        return FormRules{name,   TYPE_STRING, nullptr, FLAG_ARRAY, kInvalid, member,
                         setter, FormCheck::regex(pattern), {}};
    };
    const auto boolean = [](const char* name, const char* column, uint8_t flags, bool* member,
                            bool (Mailbox::*setter)(bool)) {
        return FormRules{name, TYPE_BOOL, column, flags, kInvalid, member, setter, FormCheck::none(), {}};
    };
    const auto threshold = [](const char* name, double* member, bool (Mailbox::*setter)(double)) {
        return FormRules{name, TYPE_DOUBLE, nullptr, 0, kInvalid, member, setter, FormCheck::drange(kThresholdMin, kThresholdMax),
                         {}};
    };
    _rules = {
        text("name", "MB_NAME", FLAG_REQUIRED, &_name, &Mailbox::name, kMailboxNamePattern),
        text("domain", nullptr, FLAG_REQUIRED | FLAG_NULLABLE, &_domain, &Mailbox::domain, kDomainPattern),
        text("description", "MB_DESCRIPTION", 0, &_description, &Mailbox::description, kDescriptionPattern),
        boolean("mailbox", "MB_TYPE", FLAG_REQUIRED, &_mailbox, &Mailbox::mailbox),
        text("password", nullptr, 0, &_password, &Mailbox::password, kMailboxPasswordPattern),
        {"quotaSize", TYPE_UINT, nullptr, 0, kInvalid, &_quotaSize, &Mailbox::quotaSize, FormCheck::urange(0, kQuotaMax),
         {}},
        text("autoConfig", nullptr, 0, &_autoConfig, &Mailbox::autoConfig, kAutoConfigPattern),
        boolean("selfService", "MB_WEBLOGIN", 0, &_selfService, &Mailbox::selfService),
        {"purgeTrash", TYPE_INT, "MB_PURGE_TRASH", 0, kInvalid, &_purgeTrash, &Mailbox::purgeTrash,
         FormCheck::range(0, 365), {}},
        boolean("greylisting", "MB_GREYLISTING", 0, &_greylisting, &Mailbox::greylisting),
        {"spamfilter",
         TYPE_GROUP,
         nullptr,
         0,
         kInvalid,
         nullptr,
         {},
         FormCheck::none(),
         {
             boolean("enabled", "MB_SA_ENABLED", 0, &_spamEnabled, &Mailbox::spamfilter_enabled),
             threshold("warnThreshold", &_spamWarn, &Mailbox::spamfilter_warnThreshold),
             threshold("rejectThreshold", &_spamReject, &Mailbox::spamfilter_rejectThreshold),
             list("allowList", &_spamAllow, &Mailbox::spamfilter_allowList, kSpamListPattern),
             list("denyList", &_spamDeny, &Mailbox::spamfilter_denyList, kSpamListPattern),
         }},
        {"autoreply",
         TYPE_GROUP,
         nullptr,
         0,
         kInvalid,
         nullptr,
         {},
         FormCheck::none(),
         {
             boolean("enabled", "MB_AUTOREPLY", 0, &_autoreplyEnabled, &Mailbox::autoreply_enabled),
             text("subject", "MB_AUTOREPLYSUB", 0, &_autoreplySubject, &Mailbox::autoreply_subject, kSubjectPattern),
             text("text", "MB_AUTOREPLYMSG", 0, &_autoreplyText, &Mailbox::autoreply_text, kTextPattern),
             {"end", TYPE_DATE, "MB_AUTOREPLYEND", FLAG_NULLABLE, kInvalid, &_autoreplyEnd, &Mailbox::autoreply_end,
              FormCheck::dates(nullptr, nullptr), {}},
         }},
        {"forward",
         TYPE_GROUP,
         nullptr,
         0,
         kInvalid,
         nullptr,
         {},
         FormCheck::none(),
         {
             boolean("enabled", "MB_FORWARD", 0, &_forwardEnabled, &Mailbox::forward_enabled),
             list("addresses", &_forwardAddresses, &Mailbox::forward_addresses, kForwardPattern),
             boolean("srs", "MB_FORWARD_SRS", 0, &_forwardSrs, &Mailbox::forward_srs),
         }},
        text("bccInbound", "MB_INBOUND_BCC", 0, &_bccInbound, &Mailbox::bccInbound, kBccPattern),
        text("bccOutbound", "MB_OUTBOUND_BCC", 0, &_bccOutbound, &Mailbox::bccOutbound, kBccPattern),
        list("aliases", &_aliases, &Mailbox::aliases, kAliasPattern),
        {"limit",
         TYPE_GROUP,
         nullptr,
         0,
         kInvalid,
         nullptr,
         {},
         FormCheck::none(),
         {
             {"perHour", TYPE_UINT, nullptr, FLAG_NULLABLE, kInvalid, &_limitPerHour, &Mailbox::limit_perHour,
              FormCheck::urange(0, kLimitMax), {}},
         }},
    };
}

Mailbox::Mailbox(const nlohmann::json& body, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(body, 0, true);
    _forwardsLimit = static_cast<uint16_t>(QvDefaults::getUInt32("mail.forwards.limit", "25"));
    if ((_mailbox || _selfService) && _password.empty())
        setError("password", InputPath{}, tr("Missing input"));
    throwOnError();
}

void Mailbox::edit(const nlohmann::json& changes)
{
    fromJson(changes, JSON_PARTIAL);
}

bool Mailbox::flag(const char* changeName, bool& member, bool value)
{
    if (member != value || markAllModified)
        setModified(changeName);
    member = value;
    return true;
}

bool Mailbox::name(const std::string& v)
{
    if (hasControl(v)) {
        setError("name", InputPath{}, tr(kInvalid));
        return false;
    }
    return set("name", {}, _name, v);
}

bool Mailbox::domain(const std::string& v)
{
    if (hasControl(v)) {
        setError("domain", InputPath{}, tr(kInvalid));
        return false;
    }
    return set("domain", {}, _domain, v);
}

bool Mailbox::description(const std::string& v)
{
    if (hasControl(v)) {
        setError("description", InputPath{}, tr(kInvalid));
        return false;
    }
    return set("description", {}, _description, v);
}

bool Mailbox::password(const std::string& v)
{
    if (hasControl(v)) {
        setError("password", InputPath{}, tr(kInvalid));
        return false;
    }
    return set("password", {}, _password, v);
}

bool Mailbox::autoreply_subject(const std::string& v)
{
    // The subject becomes a header line of the reply.
    if (hasControl(v)) {
        setError("autoreply_subject", InputPath{"autoreply", "subject"}, tr(kInvalid));
        return false;
    }
    return set("autoreply_subject", {"autoreply", "subject"}, _autoreplySubject, v);
}

bool Mailbox::bccInbound(const std::string& v)
{
    if (hasControl(v)) {
        setError("bccInbound", InputPath{}, tr(kInvalid));
        return false;
    }
    return set("bccInbound", {}, _bccInbound, v);
}

bool Mailbox::bccOutbound(const std::string& v)
{
    if (hasControl(v)) {
        setError("bccOutbound", InputPath{}, tr(kInvalid));
        return false;
    }
    return set("bccOutbound", {}, _bccOutbound, v);
}

namespace {

// The first element holding a control character, or null.
const std::string* controlElement(const std::vector<std::string>& list)
{
    for (const auto& element : list)
        if (hasControl(element))
            return &element;
    return nullptr;
}

} // namespace

bool Mailbox::aliases(const std::vector<std::string>& v)
{
    if (const std::string* bad = controlElement(v)) {
        setError("aliases", InputPath{}, std::string(tr(kInvalid)) + " (" + *bad + ")");
        return false;
    }
    return set("aliases", {}, _aliases, v);
}

bool Mailbox::forward_addresses(const std::vector<std::string>& v)
{
    if (const std::string* bad = controlElement(v)) {
        setError("forward_addresses", InputPath{"forward", "addresses"}, std::string(tr(kInvalid)) + " (" + *bad + ")");
        return false;
    }
    return set("forward_addresses", {"forward", "addresses"}, _forwardAddresses, v);
}

bool Mailbox::spamfilter_allowList(const std::vector<std::string>& v)
{
    if (listSize(v) > 65536) {
        setError("allowList", InputPath{"spamfilter", "allowList"}, tr("Input too large"));
        return false;
    }
    if (const std::string* bad = controlElement(v)) {
        setError("allowList", InputPath{"spamfilter", "allowList"}, std::string(tr(kInvalid)) + " (" + *bad + ")");
        return false;
    }
    return set("allowList", {"spamfilter", "allowList"}, _spamAllow, v);
}

bool Mailbox::spamfilter_denyList(const std::vector<std::string>& v)
{
    if (listSize(v) > 65536) {
        setError("denyList", InputPath{"spamfilter", "denyList"}, tr("Input too large"));
        return false;
    }
    if (const std::string* bad = controlElement(v)) {
        setError("denyList", InputPath{"spamfilter", "denyList"}, std::string(tr(kInvalid)) + " (" + *bad + ")");
        return false;
    }
    return set("denyList", {"spamfilter", "denyList"}, _spamDeny, v);
}

bool Mailbox::limit_perHour(uint64_t v)
{
    if (!set("limit_perHour", {"limit", "perHour"}, _limitPerHour, v))
        return false;
    _hasLimitPerHour = true;
    return true;
}

} // namespace Objects
