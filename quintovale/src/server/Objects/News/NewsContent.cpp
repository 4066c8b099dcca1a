/*
 * Checks the title and text of a news item in one language and writes them to NEWSCONTENT. Both
 * constructors build the field rules first, because reading a row or a JSON object goes through
 * them. save() then looks for the row of the item and language and inserts or updates it, taking
 * along only the fields that were modified.
 */
#include "server/Objects/News/NewsContent.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

// The lookahead bounds the length at 1 to 200 characters. A combining mark must follow a letter,
// digit, punctuation mark or symbol, and line breaks are refused.
const char* const kTitlePattern = "(*UTF8)(?s)^(?=.{1,200}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
// Unlike the title, the text also admits \s, so line breaks and tabs pass.
const char* const kNewsTextPattern = "(*UTF8)(?s)^(?=.{1,16384}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";

} // namespace

void NewsContent::makeRules()
{
    _rules = {
        {"title", TYPE_STRING, "NC_TITLE", 0, "Invalid input", &_title, &NewsContent::title,
         FormCheck::regex(kTitlePattern), {}},
        {"text", TYPE_STRING, "NC_TEXT", 0, "Invalid input", &_text, &NewsContent::text,
         FormCheck::regex(kNewsTextPattern), {}},
    };
}

NewsContent::NewsContent(DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    makeRules();
    setValues(row, "");
    if (const char* lang = row->string("NC_LANGUAGE"))
        _contentLanguage = lang;
}

NewsContent::NewsContent(const std::string& contentLanguage, const nlohmann::json& input, const std::string& language)
    : DbObject(_rules, language), _contentLanguage(contentLanguage)
{
    makeRules();
    fromJson(input, JSON_UPDATE);
}

void NewsContent::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void NewsContent::save(DB::Connection& conn, uint64_t newsId)
{
    bool exists = false;
    {
        auto s = conn.prepare("SELECT NC_NEWSID FROM NEWSCONTENT WHERE NC_NEWSID=:1 AND NC_LANGUAGE=:2");
        s->bindUInt64(&newsId);
        s->bindString(_contentLanguage.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        exists = row && !row->isNull("NC_NEWSID");
    }
    SqlFactory f;
    f.add("NC_LANGUAGE", _contentLanguage);
    f.add("NC_NEWSID", static_cast<unsigned long>(newsId));
    if (isModified("title"))
        f.add("NC_TITLE", _title);
    if (isModified("text"))
        f.add("NC_TEXT", _text);
    if (!exists) {
        auto s = f.getInsertStmt(conn, "NEWSCONTENT");
        s->execute();
        return;
    }
    const unsigned n = f.size();
    // The WHERE placeholders continue after the SET columns. With only the title modified, f holds
    // three columns, so the key binds as :4 and :5, in the order of the two binds below.
    const std::string where =
        "NC_NEWSID=:" + std::to_string(n + 1) + " AND NC_LANGUAGE=:" + std::to_string(n + 2);
    auto s = f.getUpdateStmt(conn, "NEWSCONTENT", where.c_str(), 0);
    s->bindUInt64(&newsId);
    s->bindString(_contentLanguage.c_str());
    s->execute();
}

NewsContent::operator nlohmann::json() const
{
    return toJson(_rules, {});
}

} // namespace Objects
