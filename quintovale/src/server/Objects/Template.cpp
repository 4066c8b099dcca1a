/*
 * Reads hosting plans from HOSTINGPLANS into Template objects, together with the name of a linked
 * extension configuration. The lookups by id and by name go through loadWhere(), which completes
 * the query, runs it and hands the first row to load(); the constructor that already has a row
 * calls load() itself. Each constructor runs declare() first, because the base class is built
 * before the rules are filled. Saving and removing throw, and the TemplateFeatures members end in
 * notInBuild().
 */
#include "server/Objects/Template.h"

#include "server/Objects/NotInBuild.h"
#include "server/Session/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {
// The lookahead limits the length to 1 to 50 code points, so a letter followed by a combining mark
// uses up two. A mark needs a letter, number, punctuation or symbol before it; a name starting
// with one fails.
const char* const kNamePattern = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
// Ends in an open WHERE that loadWhere() completes. The LEFT JOIN keeps plans without an extension
// configuration; HP_EXTCFG_NAME is NULL for them.
const char* const kSelect =
    "SELECT HOSTINGPLANS.*, EC_NAME AS HP_EXTCFG_NAME FROM HOSTINGPLANS LEFT JOIN EXTENSIONCONFIGS ON "
    "(HP_SITEBUILDER_CFGID=EC_ID) WHERE ";
} // namespace

void Template::declare()
{
    _rules = propertyRules(Owner::Plan);
    _rules.push_back({"name", TYPE_STRING, "HP_NAME", FLAG_REQUIRED, "Invalid input", &_name, &Template::name,
                      FormCheck::regex(kNamePattern), {}});
}

Template::~Template() = default;

Template::Template(DB::Connection& conn, DB::Row* row, std::string language) : AccountProperties(_rules, language)
{
    declare();
    load(conn, row);
}

Template::Template(DB::Connection& conn, const UserInfo& user, unsigned long id, bool restrict)
    : AccountProperties(_rules, user.getLanguage())
{
    declare();
    loadWhere(conn, restrict ? "HP_ID=:1 AND HP_CUSTOMERID=:2" : "HP_ID=:1", user, nullptr, id, restrict);
}

Template::Template(DB::Connection& conn, const UserInfo& user, const std::string& name)
    : AccountProperties(_rules, user.getLanguage())
{
    declare();
    loadWhere(conn, "HP_NAME=:1 AND HP_CUSTOMERID=:2", user, &name, 0, true);
}

// The condition, name and restrict must agree: :1 is the name if one is given, otherwise the id,
// and :2 is the customer, bound just when restrict is set. A lookup by name therefore has to pass
// true, as its condition has both placeholders.
void Template::loadWhere(DB::Connection& conn, const char* condition, const UserInfo& user, const std::string* name,
                         uint64_t id, bool restrict)
{
    std::string sql = std::string(kSelect) + condition;
    std::unique_ptr<DB::Statement> s(conn.prepare(sql.c_str()));
    uint64_t customer = user.getCustomerId();
    if (name)
        s->bindString(name->c_str());
    else
        s->bindUInt64(&id);
    if (restrict)
        s->bindUInt64(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        if (name)
            throw basic_Object::NotFoundException(language, "Template", *name);
        throw basic_Object::NotFoundException(language, "Template", id);
    }
    load(conn, row);
}

void Template::load(DB::Connection&, DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("HP_ID");
    _permissionGroupId = row->uint64("HP_PERMISSIONGROUPID");
    AccountProperties::load(row, "HP_", nullptr);
    keepLoadedCopies();
}

void Template::save(DB::Connection&, const UserInfo&)
{
    throw std::runtime_error("Saving hosting plans is not part of this build");
}

void Template::remove(DB::Connection&, const UserInfo&, Template*)
{
    throw std::runtime_error("Removing hosting plans is not part of this build");
}

// The two lists are told apart by NULL alone: a plan with HP_MAXCUSTOMERS 0 still belongs to the
// reseller list.
std::list<std::pair<unsigned long, std::string>> Template::getTemplateNameList(DB::Connection& conn,
                                                                              unsigned long customerId,
                                                                              bool reseller)
{
    std::unique_ptr<DB::Statement> s(conn.prepare(
        reseller ? "SELECT HP_NAME, HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_MAXCUSTOMERS IS NOT NULL "
                   "ORDER BY HP_NAME"
                 : "SELECT HP_NAME, HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_MAXCUSTOMERS IS NULL ORDER "
                   "BY HP_NAME"));
    uint64_t customer = customerId;
    s->bindUInt64(&customer);
    s->execute();
    std::list<std::pair<unsigned long, std::string>> out;
    while (DB::Row* row = s->fetchRow()) {
        // A null pointer must not reach the std::string constructor, so such a plan is listed with
        // an empty name.
        const char* name = row->string("HP_NAME");
        out.emplace_back(static_cast<unsigned long>(row->uint64("HP_ID")), name ? name : "");
    }
    return out;
}

TemplateFeatures::TemplateFeatures(DB::Connection&, const UserInfo&)
{
    notInBuild("TemplateFeatures");
}

TemplateFeatures::operator nlohmann::json() const
{
    notInBuild("TemplateFeatures");
}

bool TemplateFeatures::hasResale() const
{
    notInBuild("TemplateFeatures");
}

} // namespace Objects
