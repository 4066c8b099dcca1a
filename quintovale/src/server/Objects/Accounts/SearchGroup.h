#pragma once
// One group of the panel's search box: the objects of the contracts a user
// holds the contract right (2, 0) on, and for holders of (1, 7) also those
// of the contracts of the customers below their own. Counted on the first
// page, paged by the caller's offset and limit.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

// What tells the groups apart: SQL fragments that are constants of the
// searching class, never input. Every fragment may use the contracts
// (HOSTINGCONTRACTS) and the tables it adds; :6 is the search pattern.
struct SearchGroup {
    const char* type;     // the group's "type" in the answer
    const char* title;    // its title, translated for the user
    const char* section;  // the front end's section the links lead to
    const char* key;      // what one match is counted by
    const char* tables;   // tables joined after HOSTINGCONTRACTS, each with its ", "
    const char* match;    // the condition on them that makes a match
    const char* columns;  // a match's columns before its owner and customer
    const char* select;   // the outer select over the union T1
    const char* order;    // grouping and order of T1
    const char* name;     // the column that names a match
};

// The group's answer: {"type", "data"} and, on the first page, "title" and
// the number of "results"; null when the first page finds nothing.
nlohmann::json searchGroup(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                           uint32_t limit, const SearchGroup& group);

} // namespace Objects
