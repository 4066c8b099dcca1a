#include "server/WebApp/Metrics.h"

#include "common/Unicode.h"
#include "common/Util.h"
#include "server/Session/AuthSession.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace App {

namespace {

void addList(std::vector<std::string>& out, const std::string& language)
{
    const std::string list = I18n::gettext(language, "_DICT_");
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        std::string piece = list.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t\r\n");
        const size_t last = piece.find_last_not_of(" \t\r\n");
        if (first != std::string::npos)
            out.push_back(piece.substr(first, last - first + 1));
        start = end + 1;
    }
}

bool asciiWord(const std::string& word)
{
    try {
        return !Unicode::isUtf8(word);
    } catch (const std::runtime_error&) {
        // A line that is no UTF-8 at all is no ASCII word either: drawn
        // again, so one broken line cannot fail a random share of requests.
        return false;
    }
}

// Ten words by byte-offset sampling: each draw costs one seek and two
// line reads, whatever the size of the list. Empty when the list cannot
// yield ten within the draw bound.
std::vector<std::string> draw(std::ifstream& in, uintmax_t size, bool asciiOnly)
{
    std::vector<std::string> words;
    if (size == 0)
        return words;
    std::string skipped, word;
    for (unsigned n = 0; n < Passwords::maxDraws && words.size() < 10; ++n) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(common::Util::getRandom() % size));
        if (!std::getline(in, skipped) || in.eof() || !std::getline(in, word) || in.eof())
            continue;
        if (asciiOnly && !asciiWord(word))
            continue;
        words.push_back(word);
    }
    if (words.size() < 10)
        words.clear();
    return words;
}

} // namespace

void Passwords::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    if (!session)
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(request.getLanguage(), "Not authorised to read objects"));
    const std::string language = session->getLanguage();
    std::vector<std::string> paths;
    addList(paths, language);
    if (language != "en")
        addList(paths, "en");
    const bool asciiOnly = request.hasParam("asciiOnly") && request["asciiOnly"] == "true";

    try {
        for (const std::string& path : paths) {
            if (!std::filesystem::exists(path))
                continue;
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                Log::logf(Log::ERR, 0, nullptr, 0, "cant open dictionary %s", path.c_str());
                continue;
            }
            std::vector<std::string> words = draw(in, std::filesystem::file_size(path), asciiOnly);
            if (words.empty()) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Dictionary %s yields no usable word", path.c_str());
                continue;
            }
            request.answer(HttpResponseJson(request, nlohmann::json{{"data", words}, {"success", true}}, Http::OK));
            return;
        }
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "%s", e.what());
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, "Error while accessing dictionary");
    }
    Log::log(Log::ERR, 0, nullptr, 0, "No dictionary found!");
    throw Http::exception(Http::NOT_FOUND, I18n::gettext(request.getLanguage(), "No dictionary found"));
}

} // namespace App
