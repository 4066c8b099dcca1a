#pragma once
// The parameters with which a client asks for a list: optional columns
// ("show"), sort column and direction ("sort"), filters, "page", "count" and
// a "search" text. Each is checked against what the list allows when the
// object is built; a bad one is refused with Http::exception 400.
//
// Only the sort column goes into SQL as text, and only because it is one of
// the list's own column names. Filter values and the search text are client
// input and go in as bound parameters: searchCondition and filterCondition
// give the SQL with placeholders and the values to bind.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class TableQuery {
public:
    // The value of a parameter the request carries; false when it has none.
    using ParamLookup = std::function<bool(const std::string& name, std::string& value)>;

    // Any request with hasParam(name) and operator[](name).
    template <class RequestType>
    TableQuery(const RequestType& request, const std::vector<std::string>& showFlags,
               const std::vector<std::string>& sortValues, const std::map<std::string, const char*>& filters)
        : TableQuery(
              ParamLookup([&request](const std::string& name, std::string& value) {
                  if (!request.hasParam(name))
                      return false;
                  value = request[name];
                  return true;
              }),
              showFlags, sortValues, filters)
    {
    }
    // showFlags: the allowed show flags; sortValues: the allowed sort
    // columns, the first being the default; filters: name (also the
    // parameter's name) -> regular expression a value must match.
    TableQuery(const ParamLookup& lookup, const std::vector<std::string>& showFlags,
               const std::vector<std::string>& sortValues, const std::map<std::string, const char*>& filters);

    bool show(const std::string& flag) const;
    const std::string& sort() const { return _sort; }
    bool sortDesc() const { return _sortDesc; }
    // Empty when the request did not give the filter; std::out_of_range for
    // a name the list did not define.
    const std::string& filter(const std::string& name) const { return _filters.at(name); }
    unsigned page() const { return _page; }
    unsigned count() const { return _count; }
    void count(unsigned n) { _count = n; }
    const std::string& search() const { return _search; }
    // The search text as a LIKE pattern with the backslash as escape
    // character; empty without a search text.
    const char* searchSql() const { return _searchSql.c_str(); }

    // SQL with numbered placeholders of the portable dialect and the texts to
    // bind to them, in number order starting at the first parameter asked for.
    struct Condition {
        std::string sql;
        std::vector<std::string> values;
        bool empty() const { return sql.empty(); }
    };
    // "(A LIKE :n OR B LIKE :n)" with the search pattern, or empty without a
    // search text. The columns are the list's own names.
    Condition searchCondition(const std::vector<std::string>& columns, unsigned firstParameter) const;
    // "COLUMN = :n" with the filter's value, or empty when it was not given.
    Condition filterCondition(const std::string& name, const std::string& column, unsigned firstParameter) const;
    // " ORDER BY <sort column> ASC|DESC", or empty without a sort column.
    std::string orderBy() const;
    // " LIMIT <count> OFFSET <rows before the page>", or empty without a count.
    std::string limit() const;

private:
    std::map<std::string, bool> _show;
    std::string _sort;
    std::map<std::string, std::string> _filters;
    bool _sortDesc = false;
    uint32_t _page = 1;
    uint32_t _count = 0;
    std::string _search;
    std::string _searchSql;
};
