// The record class itself: its types, field rules, constructors and JSON
// form. Storage is in DnsRecords.cpp; the zone data the name servers get is
// built in server/Dns/DnsZoneData.cpp.

#include "server/Objects/Hosts/DnsRr.h"

#include "server/Objects/Hosts/Domain.h"

#include "common/Idn.h"

#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Objects {

namespace {

// Every pattern ends in \z, not $: "$" also matches before a final line
// feed, and a line feed in record data would end the record in the zone
// file and start one of the sender's choosing.
const char* const kRrHost =
    "(*UTF8)(?s)(?=^.{0,250}\\z)(?=^(.{1,63}(\\..{1,63})*)?\\z)^(((_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)|\\*)(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)*)?\\z";
const char* const kRrType = "^(A|AAAA|TXT|MX|CAA|CNAME|NS|SRV|SSHFP|TLSA|PTR)\\z";
const char* const kRrAddress =
    "^(((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|(([0-9a-fA-F]{1,4}:){7,7}"
    "[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]"
    "{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]"
    "{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|fe80:(:"
    "[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25"
    "[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]"
    "|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])))\\z";
const char* const kRrServerName =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]\\p{Mn}*|"
    "[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";
const char* const kRrValue = "(*UTF8)(?s)^(?=.{1,4096}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
const char* const kRrKey = "(?=^.{0,4096}\\z)^([0-9a-fA-F][0-9a-fA-F])*\\z";
const char* const kRrTag = "^(issue|issuewild|issuemail|iodef)\\z";
const char* const kRrFingerprint = "(?=^.{0,64}\\z)^([0-9a-fA-F][0-9a-fA-F])*\\z";
const char* const kRrBad = "Invalid input";

// The ASCII characters a name may hold. The field rules let symbols
// through for names whose labels become punycode ("xn--"), but ASCII
// symbols stay as they are, and "$INCLUDE" or "@" at the start of a zone
// file line is a directive, not a name.
bool rrAsciiNameChars(const std::string& name, bool wildcard)
{
    for (unsigned char c : name) {
        if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || (wildcard && c == '*'))
            continue;
        return false;
    }
    return true;
}

} // namespace

const std::map<rrTypes, std::string> DnsRr::_rrTypes2String = {
    {RR_ALL, ""},    {RR_A, "A"},   {RR_NS, "NS"},     {RR_CNAME, "CNAME"}, {RR_PTR, "PTR"},   {RR_MX, "MX"},
    {RR_TXT, "TXT"}, {RR_AAAA, "AAAA"}, {RR_SRV, "SRV"}, {RR_SSHFP, "SSHFP"}, {RR_TLSA, "TLSA"}, {RR_CAA, "CAA"},
};

const std::map<std::string, rrTypes> DnsRr::_rrString2Types = {
    {"", RR_ALL},    {"A", RR_A},   {"NS", RR_NS},     {"CNAME", RR_CNAME}, {"PTR", RR_PTR},   {"MX", RR_MX},
    {"TXT", RR_TXT}, {"AAAA", RR_AAAA}, {"SRV", RR_SRV}, {"SSHFP", RR_SSHFP}, {"TLSA", RR_TLSA}, {"CAA", RR_CAA},
};

const std::map<std::string, std::vector<const char*>> DnsRr::_rrRequiredKeys = {
    {"A", {"address"}},
    {"NS", {"serverName"}},
    {"CNAME", {"serverName"}},
    {"PTR", {"serverName"}},
    {"MX", {"prio", "serverName"}},
    {"TXT", {"value"}},
    {"AAAA", {"address"}},
    {"SRV", {"prio", "weight", "port", "serverName"}},
    {"SSHFP", {"algorithm", "hashType", "fingerprint"}},
    {"TLSA", {"usage", "selector", "matchingType", "key"}},
    {"CAA", {"tag", "value"}},
};

void DnsRr::declare()
{
    auto u = FormCheck::urange;
    _rules = {
        {"host", TYPE_STRING, nullptr, FLAG_REQUIRED, kRrBad, &_host, &DnsRr::host, FormCheck::regex(kRrHost), {}},
        {"type", TYPE_STRING, nullptr, FLAG_REQUIRED, kRrBad, &_type, &DnsRr::type, FormCheck::regex(kRrType), {}},
        {"ttl", TYPE_UINT, "DD_TTL", FLAG_NULLABLE, kRrBad, &_ttl, &DnsRr::ttl, u(1, 86400), {}},
        {"address", TYPE_STRING, nullptr, 0, kRrBad, &_address, &DnsRr::address, FormCheck::regex(kRrAddress), {}},
        {"serverName", TYPE_STRING, nullptr, 0, kRrBad, &_serverName, &DnsRr::serverName,
         FormCheck::regex(kRrServerName), {}},
        {"prio", TYPE_UINT, nullptr, 0, kRrBad, &_prio, &DnsRr::prio, u(0, 32767), {}},
        {"value", TYPE_STRING, nullptr, 0, kRrBad, &_value, &DnsRr::value, FormCheck::regex(kRrValue), {}},
        {"weight", TYPE_UINT, nullptr, 0, kRrBad, &_weight, &DnsRr::weight, u(0, 65535), {}},
        {"port", TYPE_UINT, nullptr, 0, kRrBad, &_port, &DnsRr::port, u(0, 65535), {}},
        {"usage", TYPE_UINT, nullptr, 0, kRrBad, &_usage, &DnsRr::usage, u(0, 3), {}},
        {"selector", TYPE_UINT, nullptr, 0, kRrBad, &_selector, &DnsRr::selector, u(0, 1), {}},
        {"matchingType", TYPE_UINT, nullptr, 0, kRrBad, &_matchingType, &DnsRr::matchingType, u(0, 2), {}},
        {"algorithm", TYPE_UINT, nullptr, 0, kRrBad, &_algorithm, &DnsRr::algorithm, u(1, 6), {}},
        {"hashType", TYPE_UINT, nullptr, 0, kRrBad, &_hashType, &DnsRr::hashType, u(1, 2), {}},
        {"key", TYPE_STRING, nullptr, 0, kRrBad, &_key, &DnsRr::key, FormCheck::regex(kRrKey), {}},
        {"tag", TYPE_STRING, nullptr, 0, kRrBad, &_tag, &DnsRr::tag, FormCheck::regex(kRrTag), {}},
        {"fingerprint", TYPE_STRING, nullptr, 0, kRrBad, &_fingerprint, &DnsRr::fingerprint,
         FormCheck::regex(kRrFingerprint), {}},
    };
}

DnsRr::DnsRr(nlohmann::json input, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    // A record takes back the form it is answered in: one without a TTL of
    // its own leaves out "ttl", and "editable" says whose it is.
    bool editableError = false;
    if (input.is_object()) {
        if (!input.contains("ttl"))
            input["ttl"] = nullptr;
        if (auto it = input.find("editable"); it != input.end()) {
            if (it->is_boolean())
                _answeredAsPanels = !it->get<bool>();
            else
                editableError = true;
            input.erase(it);
        }
    }
    fromJson(input, 0);
    if (editableError)
        setErrorNS("editable", {}, I18n::gettext(language, kRrBad));
    if (input.is_object()) {
        input.erase("host");
        input.erase("type");
        input.erase("ttl");
    }
    for (const char* k : _rrRequiredKeys.at(_type)) {
        if (input.is_object() && input.contains(k))
            input.erase(k);
        else
            setErrorNS(k, {}, I18n::gettext(language, "Missing input"));
    }
    if (input.is_object())
        for (const auto& item : input.items())
            setErrorNS(item.key(), {}, I18n::gettext(language, "Unexpected input"));
    // ASCII symbols pass the rules (they are \p{S}) but are no part of a
    // host name, and some are zone-file syntax.
    if (!rrAsciiNameChars(_host, true))
        setErrorNS("host", {}, I18n::gettext(language, kRrBad));
    if (!rrAsciiNameChars(_serverName, false))
        setErrorNS("serverName", {}, I18n::gettext(language, kRrBad));
    throwOnError();
    if (!_host.empty())
        _host = Idn::utf8DomainToPunycode(_host, IDN2_ALLOW_UNASSIGNED);
}

DnsRr::DnsRr(const Domain& zone, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    setDomain(zone);
}

DnsRr::DnsRr(const Domain& zone, DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    setDomain(zone);
    load(row);
}

DnsRr::~DnsRr() = default;

void DnsRr::setDomain(const Domain& zone)
{
    _domainId = zone.getId();
    _domainName = zone.getName();
    _domainNameLen = static_cast<uint8_t>(_domainName.size());
    _templateId = zone.getTemplateId();
}

std::string DnsRr::getFullName() const
{
    return _host.empty() ? _domainName : _host + "." + _domainName;
}

void DnsRr::edit(const nlohmann::json& document)
{
    fromJson(document, JSON_PARTIAL | JSON_UPDATE);
}

bool DnsRr::operator==(const DnsRr& o) const
{
    return _host == o._host && _type == o._type && _ttl == o._ttl && _address == o._address &&
           _serverName == o._serverName && _prio == o._prio && _value == o._value && _weight == o._weight &&
           _port == o._port && _usage == o._usage && _selector == o._selector && _matchingType == o._matchingType &&
           _algorithm == o._algorithm && _hashType == o._hashType && _key == o._key && _tag == o._tag &&
           _fingerprint == o._fingerprint;
}

bool DnsRr::sameHostAndType(const DnsRr& o) const
{
    return _host == o._host && _type == o._type;
}

DnsRr::operator nlohmann::json() const
{
    nlohmann::json j = toJson(*rules, {});
    const auto& keys = _rrRequiredKeys.at(_type);
    for (auto it = j.begin(); it != j.end();) {
        const std::string& k = it.key();
        bool keep = k == "host" || k == "ttl" || k == "type";
        for (const char* t : keys)
            keep = keep || k == t;
        if (keep)
            ++it;
        else
            it = j.erase(it);
    }
    j["editable"] = _editable;
    if (_ttl == 0)
        j.erase("ttl");
    std::string shown = Idn::punycodeDomainToUtf8(_host, IDN2_ALLOW_UNASSIGNED);
    for (char& c : shown)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    j["host"] = shown;
    return j;
}

DnsRr::DnsRr(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
