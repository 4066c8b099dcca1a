// The input side of a DNS template and of its secondary entries: the rules
// their documents are read by and the setters that check and record each
// value. The names the setters record are what the save looks up: the row
// update writes the columns of the changed names, the name check runs for
// "name" and the zone journal re-sends hosts for "soa_ttl".

#include "server/Objects/Dns/DnsTemplate.h"

#include <cstdint>
#include <limits>

namespace Objects {

namespace {

#define QV_DT_HOST                                                                                                    \
    "(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}"       \
    "[0-9A-Za-z])?)*"

const char* const kDtName = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kDtEmail =
    "(?is)(?=^.{0,200}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)"
    "+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
const char* const kDtServerId = "^[\\w\\d\\.\\-\\_]{1,128}$";
const char* const kDtHost = "^" QV_DT_HOST "$";
const char* const kDtSecondaryId = "^(^[\\w\\d\\.\\-\\_]{1,128}$|^" QV_DT_HOST "$)$";
// The secondary's name is the host name of its NS entry in every zone of
// the template: any printable text (blanks, ";", "(") would be zone syntax
// of its own there. A host name of at most 50 characters.
const char* const kDtSecondaryName = "^(?=.{1,50}$)" QV_DT_HOST "$";

#undef QV_DT_HOST

constexpr uint64_t kDtMax = std::numeric_limits<uint64_t>::max();

// Every value of a template ends up in zone data and in name server
// configuration, one line per entry. The patterns end in "$", which also
// matches before a final line feed; a control character is refused here
// whatever a pattern lets through.
bool dtHasControl(const std::string& value)
{
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------- secondary entries

void DnsTemplate::SecondaryServer::declare()
{
    const char* const invalid = "Invalid input";
    _rules = {
        FormRules{"external", TYPE_BOOL, nullptr, FLAG_REQUIRED, invalid, &_external, &SecondaryServer::external,
            FormCheck::none(), {}},
        FormRules{"id", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_id, &SecondaryServer::id,
            FormCheck::regex(kDtSecondaryId), {}},
        FormRules{"name", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_name, &SecondaryServer::name,
            FormCheck::regex(kDtSecondaryName), {}},
        FormRules{"ttl", TYPE_UINT, nullptr, 0, invalid, &_ttl, &SecondaryServer::ttl, FormCheck::urange(0, kDtMax), {}},
    };
}

DnsTemplate::SecondaryServer::SecondaryServer(const nlohmann::json& input, const std::string& lang)
    : Object(_rules, lang)
{
    declare();
    // Every element is complete, on edit as on create.
    fromJson(input, 0);
}

DnsTemplate::SecondaryServer::SecondaryServer(DescribeRules) : Object(_rules, "en")
{
    declare();
}

DnsTemplate::SecondaryServer::~SecondaryServer() = default;

bool DnsTemplate::SecondaryServer::external(bool value)
{
    return set("external", {}, _external, value);
}

bool DnsTemplate::SecondaryServer::id(const std::string& value)
{
    if (dtHasControl(value)) {
        setError("id", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("id", {}, _id, value);
}

bool DnsTemplate::SecondaryServer::name(const std::string& value)
{
    if (dtHasControl(value)) {
        setError("name", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("name", {}, _name, value);
}

bool DnsTemplate::SecondaryServer::ttl(unsigned long value)
{
    return set("ttl", {}, _ttl, uint64_t(value));
}

// ---------------------------------------------------------------- templates

void DnsTemplate::declare()
{
    const char* const invalid = "Invalid input";
    const auto none = FormCheck::none();
    const auto any = FormCheck::urange(0, kDtMax);
    auto timer = [&](const char* key, const char* column, uint64_t* member, bool (DnsTemplate::*setter)(unsigned long)) {
        return FormRules{key, TYPE_UINT, column, 0, invalid, member, setter, any, {}};
    };
    _rules = {
        FormRules{"name", TYPE_STRING, "DT_NAME", FLAG_REQUIRED, invalid, &_name, &DnsTemplate::name,
            FormCheck::regex(kDtName), {}},
        FormRules{"soa", TYPE_GROUP, nullptr, FLAG_REQUIRED, invalid, nullptr, FormSetter(), none,
            {
                timer("refresh", "DT_REFRESH", &_refresh, &DnsTemplate::soa_refresh),
                timer("retry", "DT_RETRY", &_retry, &DnsTemplate::soa_retry),
                timer("expire", "DT_EXPIRE", &_expire, &DnsTemplate::soa_expire),
                timer("negativeTtl", "DT_MINTTL", &_negativeTtl, &DnsTemplate::soa_negativeTtl),
                timer("ttl", "DT_RRTTL", &_ttl, &DnsTemplate::soa_ttl),
                FormRules{"email", TYPE_STRING, "DT_EMAIL", FLAG_REQUIRED, invalid, &_email, &DnsTemplate::soa_email,
                    FormCheck::regex(kDtEmail), {}},
            }},
        FormRules{"primary", TYPE_GROUP, nullptr, FLAG_REQUIRED, invalid, nullptr, FormSetter(), none,
            {
                FormRules{"id", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_primaryId, &DnsTemplate::primary_id,
                    FormCheck::regex(kDtServerId), {}},
                FormRules{"name", TYPE_STRING, "DT_PRINAME", FLAG_REQUIRED, invalid, &_primaryName,
                    &DnsTemplate::primary_name, FormCheck::regex(kDtHost), {}},
                FormRules{"hidden", TYPE_BOOL, "DT_PRIHIDDEN", 0, invalid, &_primaryHidden,
                    &DnsTemplate::primary_hidden, none, {}},
                timer("ttl", "DT_PRITTL", &_primaryTtl, &DnsTemplate::primary_ttl),
            }},
        FormRules{"secondaries", TYPE_OBJECT, nullptr, FLAG_REQUIRED | FLAG_ARRAY, invalid, &_secondaries,
            &DnsTemplate::secondaries_setter, FormCheck::make(&Object<SecondaryServer>::sharedFromJson), {}},
    };
}

DnsTemplate::DnsTemplate(const nlohmann::json& input, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(input, 0);
}

void DnsTemplate::edit(const nlohmann::json& change)
{
    fromJson(change, JSON_PARTIAL);
}

bool DnsTemplate::name(const std::string& value)
{
    if (dtHasControl(value)) {
        setError("name", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("name", {}, _name, value);
}

bool DnsTemplate::soa_refresh(unsigned long value)
{
    return set("soa_refresh", {"soa", "refresh"}, _refresh, uint64_t(value));
}

bool DnsTemplate::soa_retry(unsigned long value)
{
    return set("soa_retry", {"soa", "retry"}, _retry, uint64_t(value));
}

bool DnsTemplate::soa_expire(unsigned long value)
{
    return set("soa_expire", {"soa", "expire"}, _expire, uint64_t(value));
}

bool DnsTemplate::soa_negativeTtl(unsigned long value)
{
    return set("soa_negativeTtl", {"soa", "negativeTtl"}, _negativeTtl, uint64_t(value));
}

bool DnsTemplate::soa_ttl(unsigned long value)
{
    return set("soa_ttl", {"soa", "ttl"}, _ttl, uint64_t(value));
}

bool DnsTemplate::soa_email(const std::string& value)
{
    const std::vector<const char*> path{"soa", "email"};
    if (dtHasControl(value)) {
        setError("soa_email", path, tr("Invalid input"));
        return false;
    }
    return set("soa_email", path, _email, value);
}

bool DnsTemplate::primary_id(const std::string& value)
{
    const std::vector<const char*> path{"primary", "id"};
    if (dtHasControl(value)) {
        setError("primary_id", path, tr("Invalid input"));
        return false;
    }
    return set("primary_id", path, _primaryId, value);
}

bool DnsTemplate::primary_name(const std::string& value)
{
    const std::vector<const char*> path{"primary", "name"};
    if (dtHasControl(value)) {
        setError("primary_name", path, tr("Invalid input"));
        return false;
    }
    return set("primary_name", path, _primaryName, value);
}

bool DnsTemplate::primary_hidden(bool value)
{
    return set("primary_hidden", {"primary", "hidden"}, _primaryHidden, value);
}

bool DnsTemplate::primary_ttl(unsigned long value)
{
    return set("primary_ttl", {"primary", "ttl"}, _primaryTtl, uint64_t(value));
}

bool DnsTemplate::secondaries_setter(std::list<std::shared_ptr<basic_Object>>& value)
{
    _secondaries = value;
    modified.emplace_back("secondaries");
    return true;
}

DnsTemplate::DnsTemplate(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
