// The input side of an SMTP service: the rules its change sets are read by
// and the setters that check, normalise and record each setting. The names
// the setters record are what save looks up to decide which columns to write
// and which supporting services to watch.

#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Mail/MailFilters.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"

#include "libtessel/Util/IpAddress.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace Objects {

namespace {

#define QV_SMTP_IPV4 "((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])"
#define QV_SMTP_IPV6                                                                                                  \
    "([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|"  \
    "([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|"             \
    "([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|"             \
    "[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|"                                      \
    "fe80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}" QV_SMTP_IPV4 "|"                     \
    "([0-9a-fA-F]{1,4}:){1,4}:" QV_SMTP_IPV4

#define QV_SMTP_HOST                                                                                                  \
    "(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}"       \
    "[0-9A-Za-z])?)*"

const char* const kSmtpHostOrEmpty = "(^" QV_SMTP_HOST "$)|(^$)";
const char* const kSmtpHost = "^" QV_SMTP_HOST "$";
const char* const kSmtpAllowList = "(?is)(?=^.{0,255}$)^([a-z0-9][a-z0-9-]*(\\.[a-z0-9][a-z0-9-]*)+(=(\\d{1,3}|\\[\\d{1,3}"
                                   "\\.\\.\\d{1,3}\\])(\\.(\\d{1,3}|\\[\\d{1,3}\\.\\.\\d{1,3}\\])){3})?)?$";
const char* const kSmtpSpf = "(?s)^(v=spf1 .{1,247})?$";
const char* const kSmtpCiphers = "^(compatible|strong)$";
const char* const kSmtpInboundMode = "^(all|allv4|allv6|selected)$";
const char* const kSmtpInbound = "^(" QV_SMTP_IPV4 "|" QV_SMTP_IPV6 ")$";
const char* const kSmtpOutboundV4 = "^(default|" QV_SMTP_IPV4 ")$";
const char* const kSmtpOutboundV6 = "^(default|disabled|" QV_SMTP_IPV6 ")$";

#undef QV_SMTP_IPV4
#undef QV_SMTP_IPV6
#undef QV_SMTP_HOST

// The zone lists are stored joined in one TEXT column, which MariaDB holds
// up to 65535 bytes of: a longer list would be refused by the database as
// an internal error after everything else was checked.
constexpr size_t kSmtpListColumn = 65535;

bool smtpListFits(const std::vector<std::string>& list)
{
    size_t total = 0;
    for (const std::string& element : list)
        total += element.size() + 1;
    return total <= kSmtpListColumn + 1;
}

// Host names, zones and the SPF text end up in the agent's configuration
// files and in zone data, line by line. The patterns end in "$", which also
// matches before a final line feed: a control character is refused here
// whatever the pattern lets through.
bool smtpHasControl(const std::string& value)
{
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A boolean setter: records the name when the value changes (or every
// value is to count as changed).
bool smtpFlag(ObjectBase& object, const char* name, bool& member, bool value)
{
    if (value != member || object.markAllModified) {
        object.modified.emplace_back(name);
        member = value;
    }
    return true;
}

// Setters made for the filters' switches: one more filter than this is
// refused when the rules are made.
constexpr size_t kMailFilterSetters = 12;

} // namespace

// The switch of each filter of the table, as a group with "enabled" or a
// flag of its own; the setter is the filter's instance of filterEnabled,
// found by its index, so that the table alone names the filters.
template <size_t I>
bool SmtpServer::filterEnabled(bool value)
{
    return smtpFlag(*this, mailFilters().at(I).field, _filters.at(I).enabled, value);
}

std::vector<FormRules> SmtpServer::filterRules()
{
    const std::vector<MailFilter>& table = mailFilters();
    std::vector<FormSetter> setters;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (setters.emplace_back(&SmtpServer::filterEnabled<I>), ...);
    }(std::make_index_sequence<kMailFilterSetters>());
    if (table.size() > setters.size())
        throw std::logic_error("more mail filters than setters: raise kMailFilterSetters");
    std::vector<FormRules> rules;
    for (size_t i = 0; i < table.size(); ++i) {
        const MailFilter& f = table[i];
        FormRules flag{f.group ? "enabled" : f.key, TYPE_BOOL, f.column, 0, "Invalid input", &_filters[i].enabled,
            setters[i], FormCheck::none(), {}};
        if (!f.group)
            rules.push_back(std::move(flag));
        else
            rules.push_back(FormRules{f.key, TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, FormSetter(),
                FormCheck::none(), {std::move(flag)}});
    }
    return rules;
}

void SmtpServer::declare()
{
    _filters.assign(mailFilters().size(), FilterState{});
    const auto none = FormCheck::none();
    const char* const invalid = "Invalid input";
    auto flag = [&](const char* key, const char* column, bool* member, bool (SmtpServer::*setter)(bool)) {
        return FormRules{key, TYPE_BOOL, column, 0, invalid, member, setter, none, {}};
    };
    auto text = [&](const char* key, const char* column, std::string* member,
                    bool (SmtpServer::*setter)(const std::string&), const char* pattern) {
        return FormRules{key, TYPE_STRING, column, 0, invalid, member, setter, FormCheck::regex(pattern), {}};
    };
    auto list = [&](const char* key, std::vector<std::string>* member,
                    bool (SmtpServer::*setter)(const std::vector<std::string>&), const char* pattern) {
        return FormRules{key, TYPE_STRING, nullptr, FLAG_ARRAY, invalid, member, setter, FormCheck::regex(pattern), {}};
    };
    auto group = [&](const char* key, std::vector<FormRules> rules) {
        return FormRules{key, TYPE_GROUP, nullptr, 0, invalid, nullptr, FormSetter(), none, std::move(rules)};
    };

    _rules = {
        flag("managed", "MS_MANAGED", &_managed, &SmtpServer::managed),
        text("hostname", "MS_HOSTNAME", &_hostname, &SmtpServer::hostname, kSmtpHostOrEmpty),
        group("denylists", {flag("enabled", "MS_CFG_USE_DNSBL", &_denylistsEnabled, &SmtpServer::denylists_enabled),
                               list("lists", &_denylists, &SmtpServer::denylists_lists, kSmtpHost)}),
        group("allowlists",
            {flag("enabled", "MS_CFG_USE_DNSWL", &_allowlistsEnabled, &SmtpServer::allowlists_enabled),
                list("lists", &_allowlists, &SmtpServer::allowlists_lists, kSmtpAllowList)}),
        text("defaultSpfRecord", "MS_AUTOSPF", &_defaultSpfRecord, &SmtpServer::defaultSpfRecord, kSmtpSpf),
        group("tls",
            {flag("enabled", nullptr, &_tlsEnabled, &SmtpServer::tls_enabled),
                FormRules{"certificate", TYPE_UINT, nullptr, 0, invalid, &_tlsCertificateId,
                    &SmtpServer::tls_certificate_id, FormCheck::urange(0, std::numeric_limits<uint64_t>::max()), {}},
                flag("force", nullptr, &_tlsForce, &SmtpServer::tls_force),
                text("ciphers", nullptr, &_tlsCiphers, &SmtpServer::tls_ciphers, kSmtpCiphers),
                flag("smtps", nullptr, &_tlsSmtps, &SmtpServer::tls_smtps)}),
        group("autodiscovery",
            {flag("enabled", "MS_CFG_DISCOVERY", &_autodiscoveryEnabled, &SmtpServer::autodiscovery_enabled),
                text("host", "MS_DISCOVERY_HOST", &_autodiscoveryHost, &SmtpServer::autodiscovery_host, kSmtpHost)}),
        group("ips",
            {group("inbound",
                 {text("mode", nullptr, &_inboundMode, &SmtpServer::ips_inbound_mode, kSmtpInboundMode),
                     list("addresses", &_inboundAddresses, &SmtpServer::ips_inbound_addresses, kSmtpInbound)}),
                group("outbound", {text("v4", nullptr, &_outboundV4, &SmtpServer::ips_outbound_v4, kSmtpOutboundV4),
                                      text("v6", nullptr, &_outboundV6, &SmtpServer::ips_outbound_v6, kSmtpOutboundV6)})}),
        flag("hideSenderIp", "MS_HIDE_SENDER_IP", &_hideSenderIp, &SmtpServer::hideSenderIp),
        FormRules{"maxSize", TYPE_UINT, "MS_CFG_MAXSIZE", 0, invalid, &_maxSize, &SmtpServer::maxSize,
            FormCheck::urange(1, 256), {}},
        flag("allowCatchall", "MS_CATCHALL", &_allowCatchall, &SmtpServer::allowCatchall),
        flag("allowSuffixExtension", "MS_MULTIADDR", &_allowSuffixExtension, &SmtpServer::allowSuffixExtension),
        flag("allowArchivingInbound", "MS_INBOUND_BCC", &_allowArchivingInbound, &SmtpServer::allowArchivingInbound),
        flag("allowArchivingOutbound", "MS_OUTBOUND_BCC", &_allowArchivingOutbound,
            &SmtpServer::allowArchivingOutbound),
        group("differingMx",
            {flag("enabled", nullptr, &_differingMxEnabled, &SmtpServer::differingMx_enabled),
                group("mx1", {text("host", "MS_MX1_HOSTNAME", &_mx1Host, &SmtpServer::differingMx_mx1_host, kSmtpHost),
                                 FormRules{"prio", TYPE_INT, "MS_MX1_PRIO", 0, invalid, &_mx1Prio,
                                     &SmtpServer::differingMx_mx1_prio, FormCheck::range(0, 65535), {}}}),
                group("mx2", {text("host", "MS_MX2_HOSTNAME", &_mx2Host, &SmtpServer::differingMx_mx2_host, kSmtpHost),
                                 FormRules{"prio", TYPE_INT, "MS_MX2_PRIO", 0, invalid, &_mx2Prio,
                                     &SmtpServer::differingMx_mx2_prio, FormCheck::range(0, 65535), {}}})}),
    };
    std::vector<FormRules> filters = filterRules();
    _rules.insert(_rules.begin() + 2, std::make_move_iterator(filters.begin()), std::make_move_iterator(filters.end()));
}

// ---- booleans: no check, recorded when changed

bool SmtpServer::managed(bool value) { return smtpFlag(*this, "managed", _managed, value); }
bool SmtpServer::denylists_enabled(bool value) { return smtpFlag(*this, "denylists_enabled", _denylistsEnabled, value); }
bool SmtpServer::allowlists_enabled(bool value)
{
    return smtpFlag(*this, "allowlists_enabled", _allowlistsEnabled, value);
}
bool SmtpServer::tls_enabled(bool value) { return smtpFlag(*this, "tls_enabled", _tlsEnabled, value); }
bool SmtpServer::tls_force(bool value) { return smtpFlag(*this, "tls_force", _tlsForce, value); }
bool SmtpServer::tls_smtps(bool value) { return smtpFlag(*this, "tls_smtps", _tlsSmtps, value); }
bool SmtpServer::autodiscovery_enabled(bool value)
{
    return smtpFlag(*this, "autodiscovery_enabled", _autodiscoveryEnabled, value);
}
bool SmtpServer::hideSenderIp(bool value) { return smtpFlag(*this, "hideSenderIp", _hideSenderIp, value); }
bool SmtpServer::allowCatchall(bool value) { return smtpFlag(*this, "allowCatchall", _allowCatchall, value); }
bool SmtpServer::allowSuffixExtension(bool value)
{
    return smtpFlag(*this, "allowSuffixExtension", _allowSuffixExtension, value);
}
bool SmtpServer::allowArchivingInbound(bool value)
{
    return smtpFlag(*this, "allowArchivingInbound", _allowArchivingInbound, value);
}
bool SmtpServer::allowArchivingOutbound(bool value)
{
    return smtpFlag(*this, "allowArchivingOutbound", _allowArchivingOutbound, value);
}
bool SmtpServer::differingMx_enabled(bool value)
{
    return smtpFlag(*this, "differingMx_enabled", _differingMxEnabled, value);
}

// ---- checked by their rules

bool SmtpServer::hostname(const std::string& value)
{
    if (smtpHasControl(value)) {
        setError("hostname", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    // It is the mail domains' MX: a single label would be taken for a
    // top-level name, and the zones could serve no MX for it.
    if (!value.empty() && value.find('.') == std::string::npos) {
        setError("hostname", std::vector<const char*>{}, tr("Host name without a domain"));
        return false;
    }
    return set("hostname", {}, _hostname, value);
}
bool SmtpServer::defaultSpfRecord(const std::string& value)
{
    if (smtpHasControl(value)) {
        setError("defaultSpfRecord", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("defaultSpfRecord", {}, _defaultSpfRecord, value);
}
bool SmtpServer::maxSize(unsigned long value) { return set("maxSize", {}, _maxSize, uint64_t(value)); }
bool SmtpServer::tls_certificate_id(unsigned long value)
{
    _tlsCertificateGiven = value != 0;
    return set("tls_certificate_id", {"tls", "certificate"}, _tlsCertificateId, uint64_t(value));
}
bool SmtpServer::tls_ciphers(const std::string& value)
{
    return set("tls_ciphers", {"tls", "ciphers"}, _tlsCiphers, value);
}
bool SmtpServer::autodiscovery_host(const std::string& value)
{
    if (smtpHasControl(value)) {
        setError("host", std::vector<const char*>{"autodiscovery", "host"}, tr("Invalid input"));
        return false;
    }
    return set("autodiscovery_host", {"autodiscovery", "host"}, _autodiscoveryHost, value);
}
bool SmtpServer::ips_inbound_mode(const std::string& value)
{
    return set("ips_inbound_mode", {"ips", "inbound", "mode"}, _inboundMode, value);
}
bool SmtpServer::differingMx_mx1_host(const std::string& value)
{
    if (smtpHasControl(value)) {
        setError("host", std::vector<const char*>{"differingMx", "mx1", "host"}, tr("Invalid input"));
        return false;
    }
    return set("differingMx_mx1_host", {"differingMx", "mx1", "host"}, _mx1Host, value);
}
bool SmtpServer::differingMx_mx2_host(const std::string& value)
{
    if (smtpHasControl(value)) {
        setError("host", std::vector<const char*>{"differingMx", "mx2", "host"}, tr("Invalid input"));
        return false;
    }
    return set("differingMx_mx2_host", {"differingMx", "mx2", "host"}, _mx2Host, value);
}
bool SmtpServer::differingMx_mx1_prio(long value)
{
    return set("differingMx_mx1_prio", {"differingMx", "mx1", "prio"}, _mx1Prio, int64_t(value));
}
bool SmtpServer::differingMx_mx2_prio(long value)
{
    return set("differingMx_mx2_prio", {"differingMx", "mx2", "prio"}, _mx2Prio, int64_t(value));
}

bool SmtpServer::denylists_lists(const std::vector<std::string>& value)
{
    if (!smtpListFits(value)) {
        setError("denylists_lists", std::vector<const char*>{"denylists", "lists"}, tr("Input too large"));
        return false;
    }
    for (const std::string& element : value) {
        if (smtpHasControl(element)) {
            setError("lists", std::vector<const char*>{"denylists", "lists"},
                std::string(tr("Invalid input")) + " (" + element.substr(0, 255) + ")");
            return false;
        }
    }
    return set("denylists_lists", {"denylists", "lists"}, _denylists, value);
}

bool SmtpServer::allowlists_lists(const std::vector<std::string>& value)
{
    if (!smtpListFits(value)) {
        setError("allowlists_lists", std::vector<const char*>{"allowlists", "lists"}, tr("Input too large"));
        return false;
    }
    for (const std::string& element : value) {
        if (smtpHasControl(element)) {
            setError("lists", std::vector<const char*>{"allowlists", "lists"},
                std::string(tr("Invalid input")) + " (" + element.substr(0, 255) + ")");
            return false;
        }
    }
    return set("allowlists_lists", {"allowlists", "lists"}, _allowlists, value);
}

// ---- addresses: checked, then rewritten in their canonical form

std::string SmtpServer::canonicalAddress(const std::string& text, int version, const std::vector<const char*>& path)
{
    std::string canonical;
    try {
        ::IpAddress address(text);
        if (version == 0 || address.getVersion() == version)
            canonical = static_cast<std::string>(address);
    } catch (const std::exception&) {
    }
    if (canonical.empty()) {
        setError(path.back(), path, std::string(tr("Invalid IP address:")) + " " + text);
        throw InputException(errors);
    }
    return canonical;
}

bool SmtpServer::ips_inbound_addresses(const std::vector<std::string>& value)
{
    const std::vector<const char*> path{"ips", "inbound", "addresses"};
    if (!set("addresses", path, _inboundAddresses, value))
        return false;
    for (std::string& element : _inboundAddresses)
        element = canonicalAddress(element, 0, path);
    return true;
}

bool SmtpServer::ips_outbound_v4(const std::string& value)
{
    const std::vector<const char*> path{"ips", "outbound", "v4"};
    if (!set("v4", path, _outboundV4, value))
        return false;
    if (_outboundV4 != "default")
        _outboundV4 = canonicalAddress(_outboundV4, 4, path);
    return true;
}

bool SmtpServer::ips_outbound_v6(const std::string& value)
{
    const std::vector<const char*> path{"ips", "outbound", "v6"};
    if (!set("v6", path, _outboundV6, value))
        return false;
    if (_outboundV6 != "default" && _outboundV6 != "disabled")
        _outboundV6 = canonicalAddress(_outboundV6, 6, path);
    return true;
}

SmtpServer::SmtpServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
