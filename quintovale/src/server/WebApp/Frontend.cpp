/*
 * Serves the two HTML pages of the browser interface and registers the routes of the archives and
 * files they load. Each page starts from a shell text built once, gets its headers and nonce in
 * setUpPage, gathers a JSON object of start-up data and leaves through answerPage, which renders
 * that object as a script. Branding, notification, maintenance mode, resource hash and language
 * list sit in one locked State that pages copy from. The first page fills the settings part, and
 * later a bus message refreshes it. A 401 raised while the application page is built becomes a
 * redirect to the login page.
 */
#include "server/WebApp/Frontend.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/News/Notification.h"
#include "server/Objects/Panel/Onboarding.h"
#include "server/Objects/Customers/Preferences.h"
#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Session/WebSession.h"
#include "server/WebApp/Endpoints.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HtmlPage.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpHandlers.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include "qv_revision.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>

using nlohmann::json;

// False until a page has read the settings once. reloadSettings does not set it, so a reload by
// the bus before the first page does not spare that page its own read.
std::atomic<bool> Frontend::_initialized{false};

namespace {

// Letters and digits only, so a nonce can stand in a policy header and in an HTML attribute
// without any escaping.
const char* const kNonceAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

// The two shells differ in their script, style sheet and fonts only.
std::string shell(const char* script, const char* styleSheet, bool monoFont)
{
    // Whatever differs between requests stays a {{...}} placeholder here, so that the text can be
    // built once and shared by all requests.
    std::string page = "<!DOCTYPE html>\n"
                       "<html lang=\"{{LANG}}\"{{RTLDIR}}>\n"
                       "<head>\n"
                       "<meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
                       "<link rel=\"icon\" href=\"{{PREFIX}}/res/qv/favicon.ico\">\n"
                       "<title>{{TITLE}}</title>\n"
                       "<link rel=\"stylesheet\" href=\"{{PREFIX}}/res/qv/fonts/Source-Sans-Pro.css\">\n";
    if (monoFont)
        page += "<link rel=\"stylesheet\" href=\"{{PREFIX}}/res/qv/fonts/hack-subset.css\">\n";
    page += "<link rel=\"stylesheet\" href=\"{{PREFIX}}/res/qv/fonts/materialdesignicons.min.css\">\n"
            "<link rel=\"modulepreload\" href=\"{{PREFIX}}/res/qv/js/";
    // The same name goes into the preload link and the script element at the end of the body. The
    // two addresses must be equal, or the browser would fetch a preload that it then does not use.
    page += script;
    // The hash as query string changes the address of a style sheet with the archive or the build,
    // so a browser does not go on using its cached older copy.
    page += "\">\n"
            "<link rel=\"stylesheet\" href=\"{{PREFIX}}/res/qv/css/variables.css?{{HASH}}\">\n"
            "<link rel=\"stylesheet\" href=\"{{PREFIX}}/res/qv/css/";
    page += styleSheet;
    page += "?{{HASH}}\">\n"
            "</head>\n"
            "<body>\n"
            "<noscript><strong>We're sorry but this application doesn't work properly without JavaScript enabled. "
            "Please enable it to continue.</strong></noscript>\n"
            "<div id=\"app\"></div>\n"
            "{{CONTENT}}\n"
            "<script type=\"module\" nonce=\"{{CSPNONCE}}\" src=\"{{PREFIX}}/res/qv/js/";
    // This element needs the nonce as well: the script policy set in setUpPage names it, and a
    // script element without it would not be covered by that entry.
    page += script;
    page += "\"></script>\n"
            "</body>\n"
            "</html>\n";
    return page;
}

// Built on the first call. The language guarantees a single initialisation even when the loop
// thread and a worker arrive together, and the reference stays valid for the requests that follow.
const std::string& loginShell()
{
    static const std::string s = shell("login.js", "login.css", false);
    return s;
}

const std::string& applicationShell()
{
    static const std::string s = shell("index.js", "index.css", true);
    return s;
}

// What the pages read on every request, kept so that they need neither the
// archive nor the settings tables.
struct State {
    // Guards every member below. It is not recursive, so no function may call another one that
    // locks while holding it; the database is read with the lock released.
    std::mutex mtx;
    // Empty means not computed yet, or computed without a usable archive and therefore not kept.
    std::string hash;
    std::string loginLogo;
    // Keys such as "light.primary" with values that passed isColour; an empty object when none is
    // set.
    json colors = json::object();
    std::string notification;
    bool maintenance = false;
    json languages; // null until built
};

// A local static, so the state exists from its first use, whatever the order in which the globals
// of other source files are initialised.
State& state()
{
    static State s;
    return s;
}

// May throw on a bad setting. Each caller catches that and chooses its own outcome: routeDirectory
// answers 404, getResourceHash goes on without the archive, checkCustomCss reports no style sheet.
std::string resolved(const char* item)
{
    return FileUtil::absName((*cfg)[item], (*cfg)["base_path"]);
}

// The directory of a resource or static route; 404 when it cannot be
// resolved, so that a broken configuration shows no path to the visitor.
std::string routeDirectory(HttpRequest& request, const char* item)
{
    try {
        return resolved(item);
    } catch (const std::exception& e) {
        Log::log(Log::INFO, 0, nullptr, 0, e.what());
        throw Http::exception(Http::NOT_FOUND,
            I18n::gettext(request.getLanguage(), "Object not found or not authorised for it"));
    }
}

// The page data as a script: "<", ">", "&" and "'" escaped, so that no text
// of a visitor (a display name, an OAuth "state") can close the script
// element or open markup of its own.
std::string pageDataScript(const json& data)
{
    // The replace handler turns invalid UTF-8 into the replacement character; the default would
    // throw, and one damaged name in the database would fail the whole page. Object.freeze is
    // shallow: it fixes the members of $QV itself, not the objects nested in them.
    return "window.$QV = Object.freeze(" +
           StringUtil::escapeJson(data.dump(-1, ' ', false, json::error_handler_t::replace)) + ");";
}

// Page set-up shared by both pages, up to the page data.
std::string setUpPage(HttpRequest& request, Html::Page& page, const char* title, bool nonceStyles)
{
    page.addHeader("Referrer-Policy", "same-origin");
    // The login (and the approval of an OAuth client on it) inside another
    // site's frame could be clicked by a user who cannot see what.
    page.addHeader("X-Frame-Options", "DENY");
    page.setUrlPrefix((*cfg)["http_url_prefix"]);
    page.setResourceHash(Frontend::getResourceHash(request));
    page.setTitle(title);
    // A new nonce for each page: 12 characters out of 62 make about 71 bits. It is returned
    // because the data script and the page data must carry the same value as the policy.
    std::string nonce = StringUtil::createRandomString(12, kNonceAlphabet);
    page.setCspNonce(nonce);
    page.addCspScript("nonce-" + nonce);
    // One or the other, not both: browsers ignore 'unsafe-inline' in a directive that also has a
    // nonce. The login page takes the nonce, the application page allows inline styles.
    page.addCspStyle(nonceStyles ? "nonce-" + nonce : "unsafe-inline");
    return nonce;
}

// Last step of both pages. Headers, policy sources and data must be complete by now, as they are
// rendered and sent here.
void answerPage(HttpRequest& request, Html::Page& page, const std::string& nonce, const json& data)
{
    page.setStatus(Http::OK);
    Html::Script script(pageDataScript(data), nonce);
    page.render(&script);
    request.answer(page);
}

// The flag is set after the load, so a load that throws leaves it false and the next page tries
// again. Two threads that both find it false both load, which costs a few more queries and ends in
// the same values.
void loadCachedSettings()
{
    if (Frontend::_initialized.load())
        return;
    DB::Connection db = DbPool::getConnection();
    Frontend::reloadSettings(db);
    Frontend::_initialized.store(true);
}

// "logo", "notification", "colors" and "mode" of the cached settings; the
// login page shows all four, the application page only the mode.
void addCachedSettings(json& data, bool branding)
{
    // The values are copied into the caller's object under the lock, so a reload that runs
    // meanwhile cannot change a page half built.
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mtx);
    if (branding) {
        if (!s.loginLogo.empty())
            data["logo"] = s.loginLogo;
        if (!s.notification.empty())
            data["notification"] = s.notification;
        if (!s.colors.empty())
            data["colors"] = s.colors;
    }
    // The member is left out in normal operation instead of carrying another number.
    if (s.maintenance)
        data["mode"] = 2;
}

// Without the setting there is no "timeout" member at all, and the page does not fail.
void addTimeout(json& data)
{
    const char* timeout = QvDefaults::get("quintovale.web.timeout", nullptr);
    if (!timeout)
        return;
    // A value that is no decimal integer fails the page: the setting is the
    // administrator's, and a silent default would hide the mistake.
    size_t used = 0;
    long long value = std::stoll(timeout, &used, 10);
    // stoll stops at the first character that is no digit, so the count of characters used has to
    // be compared: "30" uses 2 of 2 and passes, "30m" uses 2 of 3 and throws. Text without a
    // leading number, or a number too large, already throws inside stoll.
    if (used != std::strlen(timeout))
        throw std::invalid_argument(std::string("Invalid quintovale.web.timeout: ") + timeout);
    data["timeout"] = value;
}

// The list is built with the lock released, so two first requests may both build it; the second
// store replaces the first with an equal list. Callers receive a copy.
json languageList()
{
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (s.languages.is_array() && !s.languages.empty())
            return s.languages;
    }
    json list = json::array();
    for (const std::string& code : I18n::getLanguages()) {
        std::string name;
        // The message texts are English themselves, so English needs no catalogue entry to prove
        // that it is there.
        if (code == "en") {
            name = "English";
        } else {
            const char* msgid = "_X-Language-Name";
            const char* translated = I18n::gettext(code, msgid);
            // A lookup without a translation hands back the message text itself. The pointer
            // comparison catches that cheaply, and strcmp catches a copy of the same text.
            if (translated == msgid || std::strcmp(translated, msgid) == 0) {
                Log::log(Log::WARNING, 0, nullptr, 0,
                    "Skipping language '" + code + "': no translation for '_X-Language-Name' found");
                continue;
            }
            name = translated;
        }
        // For English this gives the id "en" and the name "en - English".
        json entry = {{"id", code}, {"name", code + " - " + name}};
        if (I18n::isRTL(code))
            entry["rtl"] = true;
        list.push_back(std::move(entry));
    }
    // An empty result is not stored, so the next page tries again; the caller puts null into its
    // data.
    if (list.empty())
        return nullptr;
    std::lock_guard<std::mutex> lock(s.mtx);
    s.languages = list;
    return list;
}

// Each value holds two words, the address to match and its replacement; quotes allow spaces in
// either. A malformed value is logged and skipped, so one typing error does not cost the other
// rewrites or the start.
void addRewrites(HttpRouter& router)
{
    for (const std::string& value : cfg->getStringList("http_rewrite")) {
        if (value.empty())
            continue;
        auto words = StringUtil::splitQuoted(value);
        if (words.size() != 2) {
            Log::log(Log::ERR, 0, nullptr, 0, "Invalid http_rewrite value: '" + value + "'");
            continue;
        }
        std::string from = words.front();
        std::string to = words.back();
        router.rewrite(from, to);
    }
}

// Each value holds a status, the address to match and the target, with the same tolerance for
// malformed values as in addRewrites.
void addRedirects(HttpRouter& router)
{
    for (const std::string& value : cfg->getStringList("http_redirect")) {
        if (value.empty())
            continue;
        auto words = StringUtil::splitQuoted(value);
        if (words.size() != 3) {
            Log::log(Log::ERR, 0, nullptr, 0, "Invalid http_redirect value: '" + value + "'");
            continue;
        }
        auto it = words.begin();
        const std::string method = *it++;
        // Compared as text, so "0301" or "307" is refused as well as a word.
        if (method != "301" && method != "302") {
            Log::log(Log::ERR, 0, nullptr, 0, "Invalid method for http_redirect: '" + value + "'");
            continue;
        }
        std::string from = *it++;
        std::string to = *it;
        // The flag marks the temporary redirect: "302 /old /new" calls redirect("/old", "/new",
        // true), while 301, the permanent one that browsers may remember, passes false.
        router.redirect(from, to, method == "302");
    }
}

} // namespace

// The handler ignores the message's content and reads all settings again, so a publisher need not
// say what has changed.
void Frontend::subscribe()
{
    // A save of what the pages show comes over the bus after its rows are
    // written; the cache is read again with a connection of the delivery's
    // own, so the saving request never waits for it.
    msgBus.connect(MessageBusTypes::PanelSettingsChanged, UUIDv4(), [](const json&, QvMessageBus::status&) {
        DB::Connection db = DbPool::getConnection();
        Frontend::reloadSettings(db);
    });
}

void Frontend::addRoutes(HttpRouter& router)
{
    subscribe();
    addRewrites(router);
    addRedirects(router);
    const std::string prefix = (*cfg)["http_url_prefix"];
    // Null as extra data: nothing is merged into the start-up data on this route.
    router.get(prefix + "/login", false, [](HttpRequest& r) { Frontend::login(r, nullptr); });
    // Addresses below /login get the same shell, among them /login/reset, to which the mailed
    // reset link and the redirect for an expired password lead.
    router.get(prefix + "/login/**", false, [](HttpRequest& r) { Frontend::login(r, nullptr); });
    router.get(prefix + "/**", false, &Frontend::quintovale);
    // The pattern admits 1 to 30 lower-case letters and digits, so no dot or slash can enter the
    // name that selects the archive. The directory is resolved on each request, so a bad setting
    // gives a 404 here instead of stopping the start.
    router.get(prefix + "/res/{resource:^[a-z0-9]{1,30}$}/**", false,
        [](HttpRequest& r) { HttpHandlers::cdbHandler(r, routeDirectory(r, "resource_path"), ".res"); });
    router.get(prefix + "/tmpl/{resource:^[a-z0-9]{1,30}$}/**", false,
        [](HttpRequest& r) { HttpHandlers::cdbHandler(r, routeDirectory(r, "resource_path"), ".tmpl"); });
    // The document directory holds uploads of resellers (their logos): an
    // SVG opened on its own would run its scripts on the panel's origin,
    // so every file here comes with a policy that allows no script and no
    // other content, and without type sniffing. Style sheets and images
    // embedded by the pages do not read a policy of their own.
    router.get(prefix + "/static/**", false, [](HttpRequest& r) {
        // Inline styles stay allowed, because an SVG may bring its own; scripts fall under
        // default-src 'none'.
        static const HttpHandlers::Headers headers = {
            {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
            {"X-Content-Type-Options", "nosniff"}};
        HttpHandlers::fileHandler(r, routeDirectory(r, "http_htdocs_path"), false, headers);
    });
}

// The hash marks a change and protects nothing, so MD5 is enough. Once it is stored, the server
// name of the request that computed it is part of it for the whole process, and requests under
// other names receive the same value.
std::string Frontend::getResourceHash(HttpRequest& request)
{
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (!s.hash.empty())
            return s.hash;
    }
    // Set before the try block, so that the log line below can name the archive even when
    // resolving the directory throws.
    std::string path = "qv.res";
    // Stays 0 when the archive cannot be read; the hash then depends on the build and the server
    // name alone.
    int64_t mtime = 0;
    bool usable = true;
    try {
        path = resolved("resource_path") + "/qv.res";
        mtime = CdbCache::get(path)->mtime();
    } catch (const std::exception& e) {
        // Without its archive the browser application cannot start, but the
        // page still answers (the OAuth approval reads only its data); the
        // hash is not kept, so that an archive put in place later counts.
        usable = false;
        // One log line per process, as otherwise each page would write one. exchange returns the
        // old value, so of several threads just one finds false.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            Log::log(Log::ERR, 0, nullptr, 0, "Resource archive " + path + " not usable: " + e.what());
    }
    std::string input(reinterpret_cast<const char*>(&mtime), sizeof mtime);
    input += std::string(QV_GIT_COMMIT).substr(0, 9);
    input += request.getServerName();
    const auto digest = Hash::hash(input, Hash::MD5);
    // The 16 bytes of the digest become 24 Base64 characters; the first 10 keep 60 bits, ample for
    // telling one archive from the next.
    std::string hash = Base64::encode(digest.data(), digest.size()).substr(0, 10);
    if (!usable)
        return hash;
    std::lock_guard<std::mutex> lock(s.mtx);
    // Another thread may have stored its hash in the meantime, perhaps for a different server
    // name. The first one stays, so that all later pages use one address for the same file.
    if (s.hash.empty())
        s.hash = hash;
    return s.hash;
}

// The file is looked up on each call, so adding or removing it takes effect with the next page,
// without a restart.
std::string Frontend::checkCustomCss()
{
    std::string dir;
    try {
        dir = resolved("http_htdocs_path");
    } catch (const std::exception&) {
        // No document directory, no custom style sheet.
        return {};
    }
    if (dir.empty())
        return {};
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts, while a directory of this
    // name does not.
    if (::stat((dir + "/custom.css").c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return "custom.css";
    return {};
}

void Frontend::loadBetaFlags(json& data)
{
    const char* beta = QvDefaults::get("beta", nullptr);
    if (!beta)
        return;
    // A setting of "a,b" becomes the array ["a","b"].
    json flags = json::array();
    for (const std::string& piece : StringUtil::split<std::list<std::string>>(beta, ",", true, false))
        flags.push_back(piece);
    data["beta"] = std::move(flags);
}

// The length is tested first, which keeps the loop inside the text. "#12ab9F" passes; "#fff",
// "red" and a null pointer do not. Since nothing but hexadecimal digits follows the "#", a stored
// value cannot carry further style text into a page.
bool Frontend::isColour(const char* text)
{
    if (!text || std::strlen(text) != 7 || text[0] != '#')
        return false;
    for (int i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Each part is read into locals first and moved into the state under a short lock, so no page
// waits for the database. The branding and the maintenance flag are stored in two steps; a page
// that reads between them may combine new branding with the old flag.
void Frontend::reloadSettings(DB::Connection& db)
{
    State& s = state();
    {
        // The login page has no user yet whose resellers could be searched, so its branding is
        // that of customer 1.
        auto st = db.prepare("SELECT * FROM RESELLERS WHERE RES_CUSTOMERID=1");
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            // SQL null becomes an empty string, which the pages treat as not set. The text is
            // copied, as it must outlast the row.
            auto text = [row](const char* column) -> std::string {
                return row->isNull(column) ? std::string() : std::string(row->string(column));
            };
            std::string logo;
            // Null counts as 0, and then the login page shows no logo even if one is stored. With
            // both forms present the SVG wins.
            const bool loginLogo = !row->isNull("RES_LOGINLOGO") && row->int64("RES_LOGINLOGO") != 0;
            if (loginLogo && !row->isNull("RES_LOGO_SVG"))
                logo = text("RES_LOGO_SVG");
            else if (loginLogo && !row->isNull("RES_LOGO"))
                logo = text("RES_LOGO");
            json colors = json::object();
            const std::pair<const char*, const char*> columns[] = {
                {"light.primary", "RES_COLOR_PRIMARY_LIGHT"},
                {"light.secondary", "RES_COLOR_SECONDARY_LIGHT"},
                {"dark.primary", "RES_COLOR_PRIMARY_DARK"},
                {"dark.secondary", "RES_COLOR_SECONDARY_DARK"},
            };
            // Each colour stands on its own here: a valid dark one is kept even if the light ones
            // are missing. The application page is stricter and asks for light.primary first.
            for (const auto& [key, column] : columns)
                if (!row->isNull(column) && Frontend::isColour(row->string(column)))
                    colors[key] = text(column);
            std::string notification;
            if (!row->isNull("RES_NOTIFICATION_ENABLED") && row->int64("RES_NOTIFICATION_ENABLED") != 0 &&
                !row->isNull("RES_NOTIFICATION_TEXT"))
                notification = text("RES_NOTIFICATION_TEXT");
            std::lock_guard<std::mutex> lock(s.mtx);
            s.loginLogo = std::move(logo);
            s.colors = std::move(colors);
            s.notification = std::move(notification);
        }
    }
    // Off unless proven on: a missing row, a null, "0" or a text such as "yes" all leave it false;
    // the number 1 alone turns it on.
    bool maintenance = false;
    {
        auto st = db.prepare("SELECT * FROM QUINTOVALE WHERE QV_KEY=:1");
        st->bindString("maintenance");
        st->execute();
        if (DB::Row* row = st->fetchRow())
            maintenance = !row->isNull("QV_VALUE") && std::strtoll(row->string("QV_VALUE"), nullptr, 10) == 1;
    }
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        s.maintenance = maintenance;
    }
    // Refreshes the flag that the login page reads through getOnboarding. It runs with the lock
    // released.
    Objects::Onboarding::checkOnboarding(db);
}

// Covers the State and the flag; the shell texts and the bus subscription remain.
void Frontend::resetState()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mtx);
    s.hash.clear();
    s.loginLogo.clear();
    s.colors = json::object();
    s.notification.clear();
    s.maintenance = false;
    s.languages = nullptr;
    // Without this the next page would show the cleared values instead of reading the settings
    // again.
    _initialized.store(false);
}

void Frontend::login(HttpRequest& request, const json& extra)
{
    std::string language = request.getLanguage();
    if (request.hasParam("lang")) {
        const std::string& wanted = request["lang"];
        // An unknown language code is ignored and the language of the request stays.
        if (I18n::validLanguage(wanted))
            language = wanted;
    }
    Html::Page page(request, language, loginShell());
    const std::string nonce = setUpPage(request, page, "Quintovale - Login", true);

    json data = json::object();
    // The browser application needs the nonce too: the policy of this page admits inline styles
    // with it and not otherwise.
    data["cspNonce"] = nonce;
    if (std::string css = checkCustomCss(); !css.empty())
        data["css"] = css;
    data["lang"] = language;
    data["languages"] = languageList();
    // Has to come before addCachedSettings and getOnboarding, or the first page after a start
    // would show neither branding nor the first-run dialog.
    loadCachedSettings();
    loadBetaFlags(data);
    addCachedSettings(data, true);
    if (Objects::Onboarding::getOnboarding())
        data["onboarding"] = true;
    data["prefix"] = (*cfg)["http_url_prefix"];
    addTimeout(data);
    json urls = json::object();
    // A link without a setting is left out, and "urls" disappears altogether when none of the
    // three is set.
    const std::pair<const char*, const char*> links[] = {
        {"pwrecover", "user.pwrecover.url"}, {"help", "login.help.url"}, {"privacy", "login.privacy.url"}};
    for (const auto& [key, setting] : links)
        if (const char* url = QvDefaults::get(setting, nullptr))
            urls[key] = url;
    if (!urls.empty())
        data["urls"] = std::move(urls);
    // A member of extra replaces one of the same name set above, so callers must choose their
    // names with the list above in mind. Null is no object and adds nothing.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items())
            data[key] = value;
    answerPage(request, page, nonce, data);
}

namespace {

// Steps 1 to 9 of the application page; Http::exception leaves it.
void applicationPage(HttpRequest& request)
{
    // A null session and one of another class both give null here, and a web session is then made
    // from the request. An Http::exception thrown on the way is handled in quintovale like the
    // refusals below.
    auto* session = dynamic_cast<WebSession*>(request.getSession());
    if (!session) {
        session = new WebSession(request);
        request.setSession(session);
    }
    // Mailbox users and all others need different rights. Both refusals use 401, the status that
    // quintovale turns into a redirect to the login page.
    if (session->getUserType() == UserInfo::USER_MAILBOX) {
        if (!session->hasPermission(Rights::HOSTING_MAILBOX_LOGIN))
            throw Http::exception(Http::UNAUTHORIZED, "Not permitted for e-mail management.");
    } else if (!session->hasPermission(Rights::PANEL_LOGIN)) {
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted for web frontend.");
    }
    const std::string prefix = (*cfg)["http_url_prefix"];
    // Checked after the right to log in and before any page data is gathered. The "id" in the
    // address is the parameter by which Login::reset recognises a logged-in user with a pending
    // change.
    if (session->passwordExpired()) {
        HttpError error(request, Http::FOUND, "", nullptr);
        error.addHeader("Location", prefix + "/login/reset?id=" + session->sessionString());
        request.answer(error);
        return;
    }

    const std::string language = session->getLanguage();
    Html::Page page(request, language, applicationShell());
    const std::string nonce = setUpPage(request, page, "Quintovale", false);
    // Taken after the refusals and the redirect above, and then used for every query of the page.
    DB::Connection db = DbPool::getConnection();

    json data = json::object();
    data["cspNonce"] = nonce;
    if (std::string css = Frontend::checkCustomCss(); !css.empty())
        data["css"] = css;
    data["expire"] = session->getExpireSeconds();
    data["id"] = session->sessionString();
    json user = {{"login", session->getUserName()}, {"name", session->getFullUserName()}};
    // Times are shown in the zone of the person's preferences, not the
    // browser's (a laptop abroad, a shared office machine).
    if (const std::string& zone = session->getTimeZone(); !zone.empty())
        user["timezone"] = zone;
    if (session->getUserType() == UserInfo::USER_PANEL) {
        json prefs = Objects::Preferences::getV3Preference(db, *session);
        if (prefs.is_object() && !prefs.empty())
            user["prefs"] = std::move(prefs);
    }
    // "user" describes the account acted for, "admin" the person who is really logged in.
    if (session->actsForAnotherUser())
        user["admin"] = {{"login", session->getRealUserName()}, {"name", session->getRealFullUserName()}};
    data["user"] = std::move(user);
    data["lang"] = language;

    // The branding of the customer and its resellers above, nearest first.
    {
        // CUSTOMERS is a nested set: an ancestor's left and right numbers enclose those of its
        // descendants. For a customer with 4 and 5, the rows 4-5, 3-10 and 1-20 match, the
        // customer itself included, and descending left numbers give the order 4, 3, 1.
        auto st = db.prepare(
            "SELECT RES_LOGO, RES_LOGO_SVG, RES_COLOR_PRIMARY_LIGHT, RES_COLOR_SECONDARY_LIGHT, "
            "RES_COLOR_PRIMARY_DARK, RES_COLOR_SECONDARY_DARK FROM CUSTOMERS C1, CUSTOMERS C2, RESELLERS "
            "WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT <= C1.CUST_IDLEFT AND C2.CUST_IDRIGHT >= C1.CUST_IDRIGHT "
            "AND C2.CUST_ID=RES_CUSTOMERID ORDER BY C2.CUST_IDLEFT DESC");
        const uint32_t customer = session->getCustomerId();
        st->bindUInt32(&customer);
        st->execute();
        bool logoFound = false;
        bool colorsFound = false;
        // Logo and colours are searched separately, so a reseller's logo can go with the colours
        // of one further up. Fetching ends once both are found.
        while (DB::Row* row = (logoFound && colorsFound) ? nullptr : st->fetchRow()) {
            if (!logoFound) {
                if (!row->isNull("RES_LOGO_SVG")) {
                    data["logo"] = row->string("RES_LOGO_SVG");
                    logoFound = true;
                } else if (!row->isNull("RES_LOGO")) {
                    data["logo"] = row->string("RES_LOGO");
                    logoFound = true;
                }
            }
            // Only a colour is a colour: any other text in these columns
            // (an older row, a hand edit) reaches no style of the page.
            if (!colorsFound && !row->isNull("RES_COLOR_PRIMARY_LIGHT") &&
                Frontend::isColour(row->string("RES_COLOR_PRIMARY_LIGHT"))) {
                // A valid light.primary decides which reseller supplies the colours. The other
                // three come from that same row or are left out, so two resellers' palettes do not
                // mix.
                json colors = {{"light.primary", row->string("RES_COLOR_PRIMARY_LIGHT")}};
                const std::pair<const char*, const char*> more[] = {{"light.secondary", "RES_COLOR_SECONDARY_LIGHT"},
                    {"dark.primary", "RES_COLOR_PRIMARY_DARK"}, {"dark.secondary", "RES_COLOR_SECONDARY_DARK"}};
                for (const auto& [key, column] : more)
                    if (!row->isNull(column) && Frontend::isColour(row->string(column)))
                        colors[key] = row->string(column);
                data["colors"] = std::move(colors);
                colorsFound = true;
            }
        }
    }
    // The same step as loadCachedSettings, done with the connection already held instead of a
    // second one from the pool.
    if (!Frontend::_initialized.load()) {
        Frontend::reloadSettings(db);
        Frontend::_initialized.store(true);
    }
    Frontend::loadBetaFlags(data);
    json flags = json::array();
    // Any value other than "true" switches the screenshots off, including "1"; an unset value
    // leaves them on.
    if (std::strcmp(QvDefaults::get("webspace.screenshots.enabled", "true"), "true") != 0)
        flags.push_back("no-screenshots");
    if (Objects::Extension::hasExtensions() && session->hasPermission(Rights::PANEL_ADMIN))
        flags.push_back("extensions");
    data["flags"] = std::move(flags);
    // Just the mode: logo and colours were already chosen from the customer's own resellers above.
    addCachedSettings(data, false);
    data["prefix"] = prefix;
    data["systemTime"] = static_cast<int64_t>(time(nullptr));
    addTimeout(data);

    if (session->getUserType() == UserInfo::USER_PANEL) {
        json stats = {{"loginIp", session->getLoginIp()}, {"loginTime", static_cast<int64_t>(session->getLoginTime().toEpoch())}};
        {
            // This login's own entry is written after the session's login
            // time was taken, in that second or the next: only an entry from
            // before it, or from another address, is an earlier login.
            auto st = db.prepare(
                "SELECT LOG_TIMESTAMP, LOG_DATA FROM LOG WHERE LOG_USERID=:1 AND LOG_MODULEID=:2 AND "
                "LOG_EVENTID=:3 AND (LOG_TIMESTAMP < :4 OR LOG_DATA <> :5) ORDER BY LOG_TIMESTAMP DESC LIMIT 1");
            const uint32_t user = session->getUserId();
            const uint32_t module = 1;
            const uint32_t event = 2;
            // With a login at 12:00:05 from address A, its own entry of 12:00:06 from A meets
            // neither condition and is passed over. An entry of 11:00:00 from A, or one of
            // 12:00:05 from B, can be returned.
            const Date loginTime = session->getLoginTime();
            const std::string loginIp = session->getLoginIp();
            st->bindUInt32(&user);
            st->bindUInt32(&module);
            st->bindUInt32(&event);
            st->bindDateTime(loginTime);
            st->bindString(loginIp.c_str());
            st->execute();
            // On a first login there is no row, and both "last" members stay out.
            if (DB::Row* row = st->fetchRow()) {
                stats["lastLoginTime"] = static_cast<int64_t>(Date(row->datetime("LOG_TIMESTAMP")).toEpoch());
                stats["lastLoginIp"] = row->isNull("LOG_DATA") ? std::string() : std::string(row->string("LOG_DATA"));
            }
        }
        data["stats"] = std::move(stats);
        // The page is handed over so that the menu can still add its frame sources; this must
        // happen before answerPage.
        json nav = App::Perm::getJson(db, *session, &page);
        // The navigation members join the top level of the data and replace any of the same name
        // set above.
        for (auto& [key, value] : nav.items())
            data[key] = std::move(value);
        json notifications = json::array();
        for (const auto& n : Objects::Notification::getList(db, *session))
            notifications.push_back(json(n));
        data["notifications"] = std::move(notifications);
    } else if (session->getUserType() == UserInfo::USER_MAILBOX) {
        // A mailbox user has no panel navigation, so the menu is one fixed group with a single
        // entry.
        data["nav"] = json::array(
            {{{"group", "hosting"}, {"items", json::array({{{"title", "mail"}, {"icon", "mdi-email-outline"},
                                                            {"link", "/"}}})}}});
    }
    answerPage(request, page, nonce, data);
}

} // namespace

// Redirects on 401 alone; an Http::exception with another status is rethrown, and other exceptions
// pass straight through.
void Frontend::quintovale(HttpRequest& request)
{
    try {
        applicationPage(request);
    } catch (const Http::exception& e) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Exception: %s", e.what());
        if (e.status() != Http::UNAUTHORIZED)
            throw;
        // The reason's word goes along, for the login page to say; the
        // address of a login that took over stays for the application's
        // own check (a link can carry any parameter).
        std::string location = (*cfg)["http_url_prefix"] + "/login";
        // The first word of the header is taken: "word rest" gives "?ended=word", and a value
        // without a space is used whole.
        if (auto ended = e.addHeaders().find("X-Session-Ended"); ended != e.addHeaders().end())
            location += "?ended=" + ended->second.substr(0, ended->second.find(' '));
        HttpError error(request, Http::FOUND, e.what(), nullptr);
        error.addHeader("Location", location);
        request.answer(error);
    }
}
