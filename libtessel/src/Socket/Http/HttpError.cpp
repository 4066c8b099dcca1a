#include "libtessel/Socket/Http/HttpError.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

std::string HttpError::errorTemplate = R"QVPAGE(<!DOCTYPE html>
<html lang="###LANG###">
  <head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <meta name="robots" content="noindex, nofollow">
    <title>###CODE### - ###TITLE###</title>
    <style>
      :root {
        --text-default: #333333;
        --text-headers: #444444;
        --background-page: #F3F3F3;
      }
      body {
        font-family: Tahoma, Geneva, sans-serif;
        color: var(--text-default);
        background-color: var(--background-page);
      }
      h1 {
        color: var(--text-headers);
      }
      p {
        line-height: 1.5;
      }
      pre {
        white-space: pre-wrap;
        word-break: break-word;
      }
      svg {
        fill: var(--text-default);
        position: absolute;
        left: 0px;
        top: 10px;
        width: 64px;
        height: 64px;
      }
      #main {
        position: absolute;
        top: 33%;
        left: 50%;
        -moz-transform: translateX(-50%) translateY(-33%);
        -webkit-transform: translateX(-50%) translateY(-33%);
        transform: translateX(-50%) translateY(-33%);
        padding-left: 80px;
      }
    </style>
  </head>
  <body>
    <div id="main">
      <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" aria-hidden="true">
        <!-- browser window: frame, title bar with three dots, pane. -->
        <path d="M6 6h52a4 4 0 0 1 4 4v44a4 4 0 0 1-4 4H6a4 4 0 0 1-4-4V10a4 4 0 0 1 4-4zm0 12v36h52V18z"/>
        <circle cx="9" cy="12" r="2"/>
        <circle cx="15" cy="12" r="2"/>
        <circle cx="21" cy="12" r="2"/>
        <!-- a crossed circle in the pane: the request could not be served here. -->
        <path d="M32 22a14 14 0 1 1 0 28a14 14 0 0 1 0-28zm0 4a10 10 0 0 0-8.1 15.9l14-14A10 10 0 0 0 32 26zm8.1 4.1l-14 14A10 10 0 0 0 40.1 30.1z"/>
      </svg>
      <h1>###TITLE###</h1>
      <p>###DESCRIPTION###</p>
    </div>
  </body>
</html>
)QVPAGE";

namespace {

nlohmann::json problemOf(Http::Status status, const std::string& title, nlohmann::json detail)
{
    return {
        {"success", false},
        {"status", static_cast<int>(status)},
        {"title", title},
        {"detail", std::move(detail)},
    };
}

// The problem document with the status's own description, as addJsonBody
// would write it, newline included, per status and language. Per thread:
// answers are built on the loop thread and on workers alike.
const std::string& plainProblem(Http::Status status, const std::string& language, const std::string& title,
                                const std::string& description)
{
    thread_local std::map<std::pair<Http::Status, std::string>, std::string> made;
    auto key = std::make_pair(status, language);
    auto it = made.find(key);
    if (it == made.end())
        it = made.emplace(std::move(key), problemOf(status, title, description).dump() + "\n").first;
    return it->second;
}

} // namespace

HttpError::HttpError(HttpRequest& request, Http::Status status, const std::string& text, const nlohmann::json& detail)
    : HttpResponse(request)
{
    this->status = status;
    // Look both texts up first, so that an unknown status throws before
    // anything is built.
    const std::string& title = Http::statusTexts.at(status);
    const std::string& english = Http::statusDescriptions.at(status);
    // The description in the language the client asks for, where the
    // catalogues have it; the title is the status line's and stays English
    // for the programs that read it.
    const std::string wanted = request.getLanguage();
    const std::string description = I18n::gettext(wanted, english.c_str());
    const std::string language = description == english ? std::string("en") : wanted;

    if (request.getHeader("accept") == "application/json") {
        type = "application/problem+json";
        // Of the texts, only the description is known to be in `language`.
        const bool ownDescription = detail.empty() && text.empty();
        headers["Content-Language"] = ownDescription ? language : "en";
        headers["Content-Security-Policy"] = "frame-ancestors 'none';";
        headers["Cache-Control"] = "no-store";
        if (ownDescription && request["nice"] != "1") {
            // The answer of a path no route takes and of most refusals: the
            // same text for every request of its status, made once.
            body.add(plainProblem(status, language, title, description));
            return;
        }
        addJsonBody(problemOf(status, title,
            !detail.empty() ? detail : nlohmann::json(!text.empty() ? text : description)));
        return;
    }

    type = "text/html; charset=utf-8";
    std::string page = errorTemplate;
    // Each placeholder is filled once, left to right, and inserted text is
    // never searched again: a handler's message that quotes a placeholder
    // stays literal. The description goes last for the same reason.
    StringUtil::replaceAll("###LANG###", request.getLanguage(), page);
    StringUtil::replaceAll("###TITLE###", title, page);
    StringUtil::replaceAll("###CODE###", std::to_string(static_cast<int>(status)), page);
    std::string fullDescription = description;
    if (!text.empty())
        fullDescription += "<pre>" + StringUtil::escapeHtml(text) + "</pre>";
    StringUtil::replaceAll("###DESCRIPTION###", fullDescription, page);
    body.add(new std::string(std::move(page)));
}

HttpError::~HttpError() = default;
