#pragma once

#include <nlohmann/json.hpp>

#include <string>

class HttpRequest;

namespace Rest {

// Answers a removal that takes other objects along with 409 and
// "resolve": "confirm", naming under "data" what would go; the caller
// sends it again with confirm=true once a person has seen the list. The
// caller rolls its transaction back first: nothing is removed yet.
void answerConfirmationRequired(HttpRequest& request, const std::string& lang, nlohmann::json named);

} // namespace Rest
