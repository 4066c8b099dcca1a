#pragma once
// Data objects with a table row: loading the members from a result row,
// describing the fields to the statement builder (all of them for an INSERT,
// the changed ones for an UPDATE), and inserting or updating the row.
//
// Values reach the database only as bound parameters; column names come
// from the rules and table names from the class's code, never from input.
// The framework neither begins nor commits transactions: the caller holds
// the connection and its transaction.

#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB

enum updateEntry_mode : uint8_t {
    ENTRY_ALL = 0,      // every stored field (INSERT)
    ENTRY_MODIFIED = 1, // only the changed fields
    ENTRY_UPDATE = 2,   // only the changed fields; a changed create-only field is an error
};

// The operations of DbObject<T> that do not depend on T.
namespace ObjectDb {

using ExtraValues = std::map<std::string, SqlFactory::Value>;

// One stored field's member from the row's column (prefix + column); a
// NULL or missing column leaves the member as it is.
void loadField(ObjectBase& object, DB::Row& row, const std::string& column, const FormRules& rule);
// One stored field into the factory, or nothing for fields that are not
// written this way (sub-objects, arrays).
void addField(ObjectBase& object, SqlFactory& factory, const std::string& groupPrefix, const FormRules& rule);
// The "Modification not allowed" error of a changed create-only field,
// recorded and thrown.
[[noreturn]] void refuseCreateOnly(ObjectBase& object, const std::list<std::string>& path, const FormRules& rule);

uint64_t addRecord(ObjectBase& object, SqlFactory& factory, DB::Connection& connection, const std::string& table,
                   const ExtraValues& extra, bool returnId, bool checkExists);
uint32_t updateRecord(SqlFactory& factory, DB::Connection& connection, const std::string& table,
                      const std::string& idColumn, uint64_t id, const ExtraValues& extra, bool limitOne);

} // namespace ObjectDb

template <class T>
class DbObject : public Object<T> {
public:
    using ExtraValues = ObjectDb::ExtraValues;

    DbObject(std::vector<FormRules>& rules, const std::string& language) : Object<T>(rules, language) {}
    ~DbObject() override = default;

    // Loads the members from a row; prefix goes in front of every column,
    // for queries that rename or join columns. Nothing is marked modified.
    virtual void setValues(DB::Row* row, const std::string& prefix) { setValues_rec(row, prefix, *this->rules, ""); }

    virtual void setValues_rec(DB::Row* row, const std::string& prefix, const std::vector<FormRules>& level,
                               const std::string& groupPrefix)
    {
        for (const auto& rule : level) {
            if (rule.type == TYPE_GROUP) {
                setValues_rec(row, prefix, rule.subRules, groupPrefix + rule.name + "_");
                continue;
            }
            if (!rule.column)
                continue;
            ObjectDb::loadField(*this, *row, prefix + rule.column, rule);
        }
    }

    virtual void updateEntry(SqlFactory& factory, updateEntry_mode mode)
    {
        std::list<std::string> path;
        updateEntry_rec(factory, "", path, *this->rules, mode);
    }

    virtual void updateEntry_rec(SqlFactory& factory, std::string groupPrefix, std::list<std::string>& path,
                                 const std::vector<FormRules>& level, updateEntry_mode mode)
    {
        for (const auto& rule : level) {
            if (rule.type == TYPE_GROUP) {
                path.emplace_back(rule.name);
                updateEntry_rec(factory, groupPrefix + rule.name + "_", path, rule.subRules, mode);
                path.pop_back();
                continue;
            }
            if (!rule.column)
                continue;
            if (mode != ENTRY_ALL) {
                if (!this->isModified(groupPrefix + rule.name))
                    continue;
                if (mode == ENTRY_UPDATE && (rule.flags & FLAG_CREATE_ONLY))
                    ObjectDb::refuseCreateOnly(*this, path, rule);
            }
            ObjectDb::addField(*this, factory, groupPrefix, rule);
        }
    }

    // Inserts the object as a new row; the new row's id when returnId, else
    // 0. With checkExists an equal row (in every written column) is refused
    // with ObjectExistsException.
    uint64_t addRecord(DB::Connection& connection, const std::string& table, const ExtraValues& extra,
                       bool returnId, bool checkExists)
    {
        this->throwOnError();
        SqlFactory factory;
        updateEntry(factory, ENTRY_ALL);
        return ObjectDb::addRecord(*this, factory, connection, table, extra, returnId, checkExists);
    }

    // Writes the changed fields (and extra) to the row whose idColumn is id;
    // the number of rows changed. Nothing changed: 0, and no statement runs.
    uint32_t updateRecord(DB::Connection& connection, const std::string& table, const std::string& idColumn,
                          uint64_t id, const ExtraValues& extra, bool limitOne)
    {
        this->throwOnError();
        SqlFactory factory;
        updateEntry(factory, ENTRY_UPDATE);
        return ObjectDb::updateRecord(factory, connection, table, idColumn, id, extra, limitOne);
    }
};
