#include "libtessel/Socket/Http/HtmlPage.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The page builder's own log category.
constexpr unsigned char catPage = 4;

size_t lengthOf(const char* text)
{
    return text ? std::strlen(text) : 0;
}

void appendAttribute(std::string& out, const char* name, const char* value)
{
    out += ' ';
    out += name;
    out += "=\"";
    out += StringUtil::escapeHtml(value);
    out += '"';
}

} // namespace

namespace Html {

void Element::renderChilds(std::string& out)
{
    for (Element* child : children)
        child->render(out);
}

Element::~Element()
{
    for (Element* child : children)
        delete child;
}

size_t Element::size() const
{
    size_t total = ownSize;
    for (const Element* child : children)
        total += child->size();
    return total;
}

Element* Element::add(Element* child)
{
    children.push_back(child);
    return child;
}

Button::Button(const char* text)
    : text(text)
{
    ownSize = 17 + lengthOf(text);
}

Button::~Button() = default;

void Button::render(std::string& out)
{
    out += "<button>";
    if (text)
        out += StringUtil::escapeHtml(text);
    out += "</button>";
}

Form::Form(const char* id, const char* name)
    : id(id)
    , name(name)
{
    ownSize = 15;
    if (id)
        ownSize += 6 + std::strlen(id);
    if (name)
        ownSize += 8 + std::strlen(name);
}

Form::~Form() = default;

void Form::setNoValidate(bool on)
{
    if (on != noValidate) {
        if (on)
            ownSize += 11;
        else
            ownSize -= 11;
    }
    noValidate = on;
}

void Form::render(std::string& out)
{
    out += "<form";
    if (id)
        appendAttribute(out, "id", id);
    if (name)
        appendAttribute(out, "name", name);
    if (noValidate)
        out += " novalidate";
    out += ">\n";
    renderChilds(out);
    out += "</form>\n";
}

Script::Script(const std::string& content, const std::string& nonce)
    : content(content)
    , nonce(nonce)
{
    ownSize = 17 + content.size();
    if (!nonce.empty())
        ownSize += 9 + nonce.size();
}

Script::~Script() = default;

void Script::render(std::string& out)
{
    out += "<script";
    if (!nonce.empty())
        appendAttribute(out, "nonce", nonce.c_str());
    out += '>';
    out += content;
    out += "</script>";
}

std::string Script::getCspHash() const
{
    return "sha256-" + Base64::encode(Hash::hash(content, Hash::SHA256));
}

String::String(const std::string& text)
    : text(StringUtil::escapeHtml(text))
{
    ownSize = this->text.size();
}

String::~String() = default;

void String::render(std::string& out)
{
    out += text;
}

const char* const Page::defaultTemplate = "<!doctype html>\n"
                                          "<html lang=\"{{LANG}}\"{{RTLDIR}}>\n"
                                          "  <head>\n"
                                          "    <title>{{TITLE}}</title>\n"
                                          "  </head>\n"
                                          "  <body>\n"
                                          "    <h1>{{TITLE}}</h1>\n"
                                          "  </body>\n"
                                          "</html><!--built-in-->\n";

Page::Page(HttpRequest& request, const std::string& language, std::string pageTemplate)
    : HttpResponse(request)
    , language(language)
    , pageTemplate(std::move(pageTemplate))
{
}

Page::Page(HttpRequest& request, const std::string& language, const std::string& archivePath,
    const std::string& templateName)
    : HttpResponse(request)
    , language(language)
{
    Log::log(Log::DEBUG, catPage, nullptr, 0, "Opening CDB: " + archivePath);
    Cdb* archive = CdbCache::get(archivePath);
    const std::string key = "res/" + templateName;
    Log::log(Log::DEBUG, catPage, nullptr, 0, "Loading template: " + key);
    std::ifstream loose = archive->getOverride(key);
    if (loose.is_open()) {
        pageTemplate.assign(std::istreambuf_iterator<char>(loose), std::istreambuf_iterator<char>());
        return;
    }
    auto entry = archive->find(key);
    if (!entry.second)
        throw Http::exception(
            Http::NOT_FOUND, std::string(I18n::gettext(language, "Template not found:")) + " " + key);
    pageTemplate.assign(entry.second, entry.first);
}

Page::~Page() = default;

void Page::addCspFrame(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Invalid cspFrame URL (missing/unknown protocol): " + url);
        return;
    }
    size_t start = scheme + 3;
    size_t end = url.find('/', start);
    if (end == std::string::npos)
        end = url.size();
    // User information is no part of a CSP host source.
    size_t at = url.find('@', start);
    if (at != std::string::npos && at < end)
        start = at + 1;
    std::string host = url.substr(start, end - start);
    if (std::find(cspFrames.begin(), cspFrames.end(), host) == cspFrames.end())
        cspFrames.push_back(std::move(host));
}

void Page::render(Element* body)
{
    std::string page = pageTemplate.empty() ? std::string(defaultTemplate) : std::move(pageTemplate);
    pageTemplate.clear();

    contentType("text/html; charset=utf-8");

    std::string csp = "default-src 'self'";
    if (!cspFrames.empty()) {
        csp += "; frame-src";
        for (const auto& host : cspFrames)
            csp += " " + host;
    }
    if (!cspScripts.empty()) {
        csp += "; script-src 'self'";
        for (const auto& source : cspScripts)
            csp += " '" + source + "'";
    }
    if (!cspStyles.empty()) {
        csp += "; style-src 'self'";
        for (const auto& source : cspStyles)
            csp += " '" + source + "'";
    }
    csp += "; connect-src 'self' " + request.getServerUrl("ws");
    csp += "; img-src 'self' data:";
    addHeader("Content-Security-Policy", std::move(csp));

    StringUtil::replaceAll("{{CSPNONCE}}", StringUtil::escapeHtml(cspNonce), page);
    StringUtil::replaceAll("{{HASH}}", StringUtil::escapeHtml(resourceHash), page);
    StringUtil::replaceAll("{{LANG}}", StringUtil::escapeHtml(language), page);
    StringUtil::replaceAll("{{RTLDIR}}", I18n::isRTL(language) ? " dir=\"rtl\"" : "", page);
    StringUtil::replaceAll("{{TITLE}}", StringUtil::escapeHtml(title), page);
    StringUtil::replaceAll("{{PREFIX}}", StringUtil::escapeHtml(urlPrefix), page);

    std::string content;
    if (body) {
        const size_t estimate = body->size();
        content.reserve(estimate);
        body->render(content);
        if (estimate < content.size())
            Log::logf(Log::DEBUG, catPage, nullptr, 0, "Page: calculated size: %zi; real size: %zi", estimate,
                content.size());
    }
    StringUtil::replaceAll("{{CONTENT}}", content, page);

    add(new std::string(std::move(page)));
}

} // namespace Html
