/*
 * Puts the caller's list of affected objects into a 409 JSON answer with a translated title and
 * detail; it neither ends a transaction nor stops the caller, which has to return by itself after
 * the call.
 */
#include "server/Rest/Confirmation.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"

namespace Rest {

void answerConfirmationRequired(HttpRequest& request, const std::string& lang, nlohmann::json named)
{
    nlohmann::json answer{{"success", false},
                          {"title", I18n::gettext(lang, "Confirmation required")},
                          {"detail", I18n::gettext(lang, "Deletion of this object requires confirmation")},
                          {"resolve", "confirm"},
                          {"data", std::move(named)}};
    request.answer(HttpResponseJson(request, answer, Http::CONFLICT));
}

} // namespace Rest
