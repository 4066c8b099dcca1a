#pragma once
// A customer's own group in the panel's browser menu (a CUSTOMLINKS row of
// CL_TYPE 0), holding custom links (CustomLink.h). A customer's menu shows
// its own sections and those of the customer that owns it, one level only;
// every change, lookup by URI and deletion acts on the caller's own
// customer. The URI names a section across all customers.
//
// An object lives for one request on one worker; save and remove open no
// transaction of their own, the caller holds it.

#include "server/Objects/News/CustomLink.h"

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;

namespace Objects {

class CustomSection : public DbObject<CustomSection> {
public:
    // Only the field rules, for the API document.
    explicit CustomSection(DescribeRules);
    // The caller's section with that URI; NotFoundException otherwise.
    CustomSection(DB::Connection& conn, const std::string& uri, UserInfo& user);
    // The section with that id, of any customer.
    CustomSection(DB::Connection& conn, uint64_t id, const std::string& language);
    // A new section from input; InputException with every field error.
    CustomSection(const nlohmann::json& input, const std::string& language);
    // From a result row (CL_ID, CL_TITLE, CL_URI, CL_SORT); no links.
    CustomSection(DB::Row* row, const std::string& language);
    // The rules point into the object: it is neither copied nor moved.
    CustomSection(const CustomSection&) = delete;
    CustomSection& operator=(const CustomSection&) = delete;
    ~CustomSection() override;

    void edit(const nlohmann::json& input);
    // ObjectExistsException when another section has the URI.
    void save(DB::Connection& conn, UserInfo& user);
    // The section and, through the table's key, its links.
    void remove(DB::Connection& conn, UserInfo& user);

    // The caller's sections; with links, ordered by sort order and id, and
    // unless ownOnly those of the customer's owner too. Without links,
    // the caller's own ordered by sort order, title and URI.
    static std::list<CustomSection> getList(DB::Connection& conn, UserInfo& user, bool withLinks, bool ownOnly);

    operator nlohmann::json() const override;

    uint64_t getId() const { return _id; }
    const std::string& getTitle() const { return _title; }
    const std::string& getUri() const { return _uri; }
    const std::list<CustomLink>& getLinks() const { return _links; }

    bool title(const std::string& v) { return set("title", {}, _title, v); }
    bool uri(const std::string& v) { return set("uri", {}, _uri, v); }
    bool sortOrder(uint64_t v) { return set("sortOrder", {}, _sortOrder, v); }

private:
    void declareRules();
    void takeRow(DB::Row* row);

    uint64_t _id = 0;
    std::string _title;
    std::string _uri;
    uint64_t _sortOrder = 0;
    std::list<CustomLink> _links;
    std::vector<FormRules> _rules;
};

} // namespace Objects
