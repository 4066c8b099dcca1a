#pragma once
// The answer to a failed request: a JSON problem document for clients that
// accept exactly "application/json", otherwise a small HTML page made from
// errorTemplate.

#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

class HttpError : public HttpResponse {
public:
    // text and detail may be empty (an empty string, a null JSON value).
    // Throws std::out_of_range for a status without texts.
    HttpError(HttpRequest& request, Http::Status status, const std::string& text, const nlohmann::json& detail);
    ~HttpError() override;

    // Placeholders ###LANG###, ###CODE###, ###TITLE### and ###DESCRIPTION###.
    static std::string errorTemplate;
};
