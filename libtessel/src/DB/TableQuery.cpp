#include "libtessel/DB/TableQuery.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <cstdlib>

namespace {

// A given, non-empty parameter.
bool given(const TableQuery::ParamLookup& lookup, const std::string& name, std::string& value)
{
    return lookup(name, value) && !value.empty();
}

// strtoul's reading, cut to 32 bits: no digits give 0, and so does 2^32.
uint32_t number(const std::string& text)
{
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

bool contains(const std::vector<std::string>& list, const std::string& s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

} // namespace

TableQuery::TableQuery(const ParamLookup& lookup, const std::vector<std::string>& showFlags,
                       const std::vector<std::string>& sortValues, const std::map<std::string, const char*>& filters)
{
    std::string value;
    if (given(lookup, "show", value)) {
        // Pieces one by one, so that those before a bad one are entered.
        size_t pos = 0;
        for (;;) {
            size_t comma = value.find(',', pos);
            std::string piece = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!contains(showFlags, piece))
                throw Http::exception(Http::BAD_REQUEST, "Unrecognized show flag: " + piece);
            _show[piece] = true;
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }

    if (given(lookup, "sort", value)) {
        size_t comma = value.find(',');
        std::string column = value.substr(0, comma);
        if (!contains(sortValues, column))
            throw Http::exception(Http::BAD_REQUEST, "Unrecognized sort value: " + column);
        _sort = column;
        if (comma != std::string::npos) {
            std::string direction = value.substr(comma + 1);
            if (direction == "desc")
                _sortDesc = true;
            else if (direction != "asc")
                throw Http::exception(Http::BAD_REQUEST, "Unrecognized sort direction: " + direction);
        }
    } else if (!sortValues.empty()) {
        _sort = sortValues.front();
    }

    for (const auto& [name, pattern] : filters) {
        std::string v;
        if (given(lookup, name, v)) {
            // A NUL would end the value where the database reads it, after
            // the pattern judged the whole of it.
            if (v.find('\0') != std::string::npos || !RegEx(pattern).match(v, 0))
                throw Http::exception(Http::BAD_REQUEST, "Invalid filter value for " + name);
            _filters[name] = v;
        } else {
            _filters[name] = std::string();
        }
    }

    if (given(lookup, "page", value)) {
        _page = number(value);
        if (_page == 0)
            _page = 1;
    }
    if (given(lookup, "count", value))
        _count = number(value);

    if (lookup("search", value)) {
        // The pattern is bound as a C string: a zero byte would cut it to
        // what stands before it, "%a" instead of "%a<NUL>b%", and the
        // contains-match would become an ends-with match. No stored text of
        // a list holds a control character, so none is searched for.
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f)
                throw Http::exception(Http::BAD_REQUEST, "Invalid value for 'search'");
        _search = value;
    }
    if (!_search.empty()) {
        _searchSql = _search;
        StringUtil::replaceAll("\\", "\\\\", _searchSql);
        StringUtil::replaceAll("_", "\\_", _searchSql);
        StringUtil::replaceAll("%", "\\%", _searchSql);
        _searchSql = "%" + _searchSql + "%";
    }
}

bool TableQuery::show(const std::string& flag) const
{
    auto it = _show.find(flag);
    return it != _show.end() && it->second;
}

TableQuery::Condition TableQuery::searchCondition(const std::vector<std::string>& columns,
                                                  unsigned firstParameter) const
{
    Condition c;
    if (_searchSql.empty() || columns.empty())
        return c;
    // One parameter, used at every column: the dialect lets a number repeat.
    const std::string number = std::to_string(firstParameter);
    c.sql.push_back('(');
    for (size_t i = 0; i < columns.size(); i++) {
        if (i)
            c.sql.append(" OR ");
        c.sql.append(columns[i]).append(" LIKE :").append(number);
    }
    c.sql.push_back(')');
    c.values.push_back(_searchSql);
    return c;
}

TableQuery::Condition TableQuery::filterCondition(const std::string& name, const std::string& column,
                                                  unsigned firstParameter) const
{
    Condition c;
    const std::string& value = filter(name);
    if (value.empty())
        return c;
    c.sql.append(column).append(" = :").append(std::to_string(firstParameter));
    c.values.push_back(value);
    return c;
}

std::string TableQuery::orderBy() const
{
    if (_sort.empty())
        return std::string();
    return " ORDER BY " + _sort + (_sortDesc ? " DESC" : " ASC");
}

std::string TableQuery::limit() const
{
    if (_count == 0)
        return std::string();
    // In 64 bits: page and count are 32 bits each.
    uint64_t offset = static_cast<uint64_t>(_page - 1) * _count;
    return " LIMIT " + std::to_string(_count) + " OFFSET " + std::to_string(offset);
}
