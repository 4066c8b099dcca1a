#include "server/WebApp/ApiSchemas.h"

#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Dns/DnsRr.h"
#include "server/Objects/Dns/Domain.h"
#include "server/Objects/Dns/DynDns.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsAccount.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Users/ApiKey.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Web/PhpTemplate.h"
#include "server/Objects/Web/PwDirectory.h"
#include "server/Objects/Web/PwUser.h"

#include <functional>
#include <limits>
#include <map>

using nlohmann::json;

namespace App::ApiSchemas {

namespace {

json valueSchema(const FormRules& rule, Use use)
{
    json s = json::object();
    switch (rule.type) {
    case TYPE_STRING:
        s["type"] = "string";
        // The rules' patterns are PCRE2; ECMA-262 readers get them as text.
        if (rule.check.pattern)
            s["x-pcre2-pattern"] = rule.check.pattern;
        break;
    case TYPE_BOOL:
        s["type"] = "boolean";
        break;
    case TYPE_INT:
        s["type"] = "integer";
        if (rule.check.i.min < rule.check.i.max) {
            s["minimum"] = rule.check.i.min;
            s["maximum"] = rule.check.i.max;
        }
        break;
    case TYPE_UINT:
        s["type"] = "integer";
        s["minimum"] = rule.check.u.min;
        if (rule.check.u.min < rule.check.u.max)
            s["maximum"] = rule.check.u.max;
        break;
    case TYPE_DOUBLE:
        s["type"] = "number";
        if (rule.check.d.min < rule.check.d.max) {
            s["minimum"] = rule.check.d.min;
            s["maximum"] = rule.check.d.max;
        }
        break;
    case TYPE_DATE:
        s["type"] = "string";
        s["format"] = "date-time";
        break;
    case TYPE_OBJECT:
        s["type"] = "object";
        break;
    case TYPE_GROUP:
        s = fromRules(rule.subRules, use);
        break;
    default:
        return json();
    }
    if (rule.flags & FLAG_ARRAY)
        s = {{"type", "array"}, {"items", s}};
    if (rule.flags & FLAG_NULLABLE)
        s = {{"oneOf", json::array({s, {{"type", "null"}}})}};
    if (rule.error && *rule.error)
        s["x-error"] = rule.error;
    return s;
}

} // namespace

json fromRules(const std::vector<FormRules>& rules, Use use)
{
    json properties = json::object();
    json required = json::array();
    for (const FormRules& rule : rules) {
        if (use == Use::Answer && (rule.flags & FLAG_HIDDEN))
            continue;
        if (use == Use::Change && (rule.flags & FLAG_CREATE_ONLY))
            continue;
        json s = valueSchema(rule, use);
        if (s.is_null())
            continue;
        if (use != Use::Answer && (rule.flags & FLAG_CREATE_ONLY))
            s["description"] = "Set when the object is made; cannot be changed";
        if (use != Use::Answer && (rule.flags & FLAG_HIDDEN))
            s["writeOnly"] = true;
        properties[rule.name] = s;
        if (use == Use::Create && (rule.flags & FLAG_REQUIRED))
            required.push_back(rule.name);
    }
    json out = {{"type", "object"}, {"properties", properties}};
    if (!required.empty())
        out["required"] = required;
    return out;
}

json object(const std::string& name, Use use)
{
    using Rules = std::function<json(Use)>;
#define QV_OBJECT(T) {#T, [](Use u) { Objects::T probe{DescribeRules{}}; return fromRules(*probe.rules, u); }}
    static const std::map<std::string, Rules> objects = {
        QV_OBJECT(ApiKey), QV_OBJECT(BackupSchedule), QV_OBJECT(BackupStorage), QV_OBJECT(Contact),
        QV_OBJECT(Cron), QV_OBJECT(Customer), QV_OBJECT(Database), QV_OBJECT(DnsRr), QV_OBJECT(Domain),
        QV_OBJECT(DynDns), QV_OBJECT(FtpAccount), QV_OBJECT(IpGroup), QV_OBJECT(Mailbox),
        QV_OBJECT(PhpSettingAccount), QV_OBJECT(PhpTemplate), QV_OBJECT(PwDirectory), QV_OBJECT(PwUser),
        QV_OBJECT(Server), QV_OBJECT(TlsAccount), QV_OBJECT(TlsCert), QV_OBJECT(User),
    };
#undef QV_OBJECT
    auto it = objects.find(name);
    return it == objects.end() ? json() : it->second(use);
}

} // namespace App::ApiSchemas
