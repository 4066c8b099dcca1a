/*
 * Copies values between objects and database rows, one field at a time, guided by a FormRules
 * entry that gives the type, flags and column. On the way in, loadField writes a column into the
 * object's member. On the way out, addField collects members in an SqlFactory, and addRecord or
 * updateRecord then merges in the extra values and runs the statement, so the fields must be added
 * before either is called. The functions keep no state of their own between calls; failures leave
 * as exceptions.
 */
#include "libtessel/Util/Object/DbObject.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <memory>

namespace ObjectDb {

void loadField(ObjectBase& object, DB::Row& row, const std::string& column, const FormRules& rule)
{
    const char* name = column.c_str();
    // A NULL column leaves the member as it was, so a reused object keeps its earlier value.
    if (row.isNull(name))
        return;
    const bool array = rule.flags & FLAG_ARRAY;
    // memberOf gives an untyped pointer, so rule.type must match the member's real type exactly.
    // Only strings can be loaded as arrays; an array of another type is left untouched.
    switch (rule.type) {
    case TYPE_STRING:
        if (array) {
            const char* text = row.string(name);
            *static_cast<std::vector<std::string>*>(object.memberOf(rule)) =
                StringUtil::split<std::vector<std::string>>(text ? text : "", ",\n", true, false);
        } else {
            const char* text = row.string(name);
            *static_cast<std::string*>(object.memberOf(rule)) = text ? text : "";
        }
        return;
    case TYPE_BOOL:
        if (!array)
            *static_cast<bool*>(object.memberOf(rule)) = row.uint32(name) != 0;
        return;
    case TYPE_INT:
        if (!array)
            *static_cast<int64_t*>(object.memberOf(rule)) = row.int64(name);
        return;
    case TYPE_UINT:
        if (!array)
            *static_cast<uint64_t*>(object.memberOf(rule)) = row.uint64(name);
        return;
    case TYPE_DOUBLE:
        if (!array)
            *static_cast<double*>(object.memberOf(rule)) = row.getDouble(name);
        return;
    case TYPE_DATE:
        if (!array)
            *static_cast<Date*>(object.memberOf(rule)) = Date(row.datetime(name));
        return;
    default:
        return;
    }
}

void addField(ObjectBase& object, SqlFactory& factory, const std::string& groupPrefix, const FormRules& rule)
{
    // Array fields add nothing to the factory, even the string lists that loadField can read.
    if (rule.flags & FLAG_ARRAY)
        return;
    const char* column = rule.column;
    // The null mark is looked up under the prefixed field name, not the column name.
    if ((rule.flags & FLAG_NULLABLE) && object.isNull(groupPrefix + rule.name)) {
        factory.add(column, static_cast<const char*>(nullptr));
        return;
    }
    switch (rule.type) {
    case TYPE_STRING:
        factory.add(column, *static_cast<const std::string*>(object.memberOf(rule)));
        return;
    case TYPE_BOOL:
        factory.add(column, *static_cast<const bool*>(object.memberOf(rule)) ? 1 : 0);
        return;
    case TYPE_INT:
        factory.add(column, static_cast<long>(*static_cast<const int64_t*>(object.memberOf(rule))));
        return;
    case TYPE_UINT:
        factory.add(column, static_cast<unsigned long>(*static_cast<const uint64_t*>(object.memberOf(rule))));
        return;
    case TYPE_DOUBLE:
        factory.add(column, static_cast<float>(*static_cast<const double*>(object.memberOf(rule))));
        return;
    case TYPE_DATE: {
        // An empty date is written as NULL even when the rule lacks FLAG_NULLABLE.
        const auto& date = *static_cast<const Date*>(object.memberOf(rule));
        if (date.empty())
            factory.add(column, static_cast<const char*>(nullptr));
        else
            factory.add(column, date);
        return;
    }
    default:
        return;
    }
}

// Always ends in an exception, which carries the object's errors including the one just set.
void refuseCreateOnly(ObjectBase& object, const std::list<std::string>& path, const FormRules& rule)
{
    object.setErrorNS(rule.name, path, I18n::gettext(object.language, "Modification not allowed"));
    throw basic_Object::InputException(object.errors);
}

uint64_t addRecord(ObjectBase& object, SqlFactory& factory, DB::Connection& connection, const std::string& table,
                   const ExtraValues& extra, bool returnId, bool checkExists)
{
    // The extra values go in before the size check, so a record made of them alone is not empty.
    factory.set(extra);
    if (factory.size() == 0)
        throw basic_Object::InputException(std::string(I18n::gettext(object.language, "Trying to add empty record")));
    if (checkExists) {
        auto select = factory.getSelectStmt(connection, table.c_str(), "*");
        select->execute();
        if (select->fetchRow())
            throw basic_Object::ObjectExistsException("Object already exists in table " + table);
    }
    auto insert = factory.getInsertStmt(connection, table.c_str());
    insert->execute();
    insert.reset();
    // 0 means that no id was asked for.
    return returnId ? connection.lastInsertId() : 0;
}

uint32_t updateRecord(SqlFactory& factory, DB::Connection& connection, const std::string& table,
                      const std::string& idColumn, uint64_t id, const ExtraValues& extra, bool limitOne)
{
    factory.set(extra);
    // Counted after the merge, because the id's placeholder depends on it: with four values and
    // idColumn "id" the clause is "id=:5".
    const unsigned n = factory.size();
    if (n == 0)
        return 0;
    // The factory numbers its own values 1 to n; the id is the one after.
    const std::string where = idColumn + "=:" + std::to_string(n + 1);
    auto update = factory.getUpdateStmt(connection, table.c_str(), where.c_str(), limitOne ? 1 : 0);
    update->bindUInt64(&id);
    update->execute();
    const uint64_t rows = update->affectedRows();
    // A count that is negative when read as signed becomes 0: 2^64-1 reads as -1 and gives 0,
    // while 3 stays 3.
    return static_cast<int64_t>(rows) < 0 ? 0 : static_cast<uint32_t>(rows);
}

} // namespace ObjectDb
