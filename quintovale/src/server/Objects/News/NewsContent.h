#pragma once
// The title and text of one news item in one language (a row of
// NEWSCONTENT). A content has no id of its own: its item and its language
// name it, and it is saved only after its item, once the item's id is known.
// Both are plain text; the browser shows them as text.
//
// Lives inside its news item for one request or one feed import.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Row;
} // namespace DB

namespace Objects {

class NewsContent : public DbObject<NewsContent> {
public:
    // From a NEWSCONTENT row: nothing is validated or marked modified.
    NewsContent(DB::Row* row, const std::string& language);
    // From the per-language object of a feed entry; InputException with the
    // content's own errors ("title", "text", unexpected keys).
    NewsContent(const std::string& contentLanguage, const nlohmann::json& input, const std::string& language);
    NewsContent(const NewsContent&) = delete;
    NewsContent& operator=(const NewsContent&) = delete;
    ~NewsContent() override = default;

    void edit(const nlohmann::json& input);
    // Inserts or updates the row of this language for the item.
    void save(DB::Connection& conn, uint64_t newsId);
    // A content goes only with its item's row.
    void remove(DB::Connection&, const UserInfo&) {}
    operator nlohmann::json() const override;

    bool title(const std::string& v) { return set("title", {}, _title, v); }
    bool text(const std::string& v) { return set("text", {}, _text, v); }

    const std::string& getLanguage() const { return _contentLanguage; }
    const std::string& getTitle() const { return _title; }
    const std::string& getText() const { return _text; }

private:
    void makeRules();

    std::string _contentLanguage;
    std::string _title;
    std::string _text;
    std::vector<FormRules> _rules;
};

} // namespace Objects
