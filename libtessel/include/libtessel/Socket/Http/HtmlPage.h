#pragma once
// The single HTML document of the front end's entry pages: a template with
// placeholders, a strict Content-Security-Policy and a small tree of elements
// rendered into the template's "{{CONTENT}}" slot.
//
// Placeholder values and element texts are HTML-escaped where they are
// inserted (titles come from branding, prefixes from configuration); only a
// Script's content goes in as it is, and the policy admits it by nonce or
// hash. A page and its tree belong to the handler that builds them.

#include "libtessel/Socket/Http/HttpResponse.h"

#include <cstddef>
#include <list>
#include <string>

class HttpRequest;

namespace Html {

class Element {
public:
    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    virtual void renderChilds(std::string& out);
    // Deletes the children.
    virtual ~Element();
    // The estimated length of the markup, children included: render()
    // reserves it, so a good estimate means one allocation.
    virtual size_t size() const;
    virtual void render(std::string& out) = 0;
    // Takes ownership; returns child, so that trees can be built inline.
    virtual Element* add(Element* child);

protected:
    std::list<Element*> children;
    size_t ownSize = 0;
};

class Button : public Element {
public:
    // The text is kept by pointer: the caller keeps it alive. Children are
    // not rendered.
    explicit Button(const char* text);
    ~Button() override;
    void render(std::string& out) override;

private:
    const char* text;
};

class Form : public Element {
public:
    // Either may be null; both are kept by pointer.
    Form(const char* id, const char* name);
    ~Form() override;
    void setNoValidate(bool on);
    void render(std::string& out) override;

private:
    const char* id;
    const char* name;
    bool noValidate = false;
};

class Script : public Element {
public:
    // The content is written unescaped: it must come from the program, not
    // from a visitor. Children are not rendered.
    Script(const std::string& content, const std::string& nonce);
    ~Script() override;
    void render(std::string& out) override;
    // "sha256-" + Base64 of the content's SHA-256: the source that admits
    // this script through addCspScript without a nonce.
    std::string getCspHash() const;

private:
    std::string content;
    std::string nonce;
};

class String : public Element {
public:
    explicit String(const std::string& text);
    ~String() override;
    void render(std::string& out) override;

private:
    std::string text; // escaped
};

class Page : public HttpResponse {
public:
    // language must outlive the page.
    Page(HttpRequest& request, const std::string& language, std::string pageTemplate);
    // The template "res/" + templateName from the archive, or from its
    // override directory; Http::exception 404 when neither has it.
    Page(HttpRequest& request, const std::string& language, const std::string& archivePath,
        const std::string& templateName);
    ~Page() override;

    void setTitle(std::string value) { title = std::move(value); }
    void setUrlPrefix(std::string value) { urlPrefix = std::move(value); }
    void setResourceHash(std::string value) { resourceHash = std::move(value); }
    void setCspNonce(std::string value) { cspNonce = std::move(value); }

    // Unquoted sources such as "nonce-..." or "sha256-..."; no duplicate
    // check.
    void addCspScript(std::string source) { cspScripts.push_back(std::move(source)); }
    void addCspStyle(std::string source) { cspStyles.push_back(std::move(source)); }
    // Keeps only host and port of the URL; an invalid URL is logged and
    // ignored.
    void addCspFrame(const std::string& url);

    // Fills the template (consumed: a second call renders the built-in
    // default) and appends it as the body. The caller keeps and deletes the
    // tree and answers the page afterwards.
    void render(Element* body);

    static const char* const defaultTemplate;

private:
    std::string cspNonce;
    std::string resourceHash;
    const std::string& language;
    std::string pageTemplate;
    std::string title;
    std::string urlPrefix;
    std::list<std::string> cspFrames;
    std::list<std::string> cspScripts;
    std::list<std::string> cspStyles;
};

} // namespace Html
