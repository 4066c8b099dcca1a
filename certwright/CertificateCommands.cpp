#include "Commands.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

using json = nlohmann::json;

// The certificate road (orders, validation, issuance, renewal information)
// is not part of this program yet; its commands answer with a failure.
namespace {
json notAvailable(const char* word)
{
    throw std::runtime_error(std::string("command '") + word + "' is not available in this build");
}
} // namespace

json RequestCertificate::run(json&)
{
    return notAvailable("requestCertificate");
}

json CheckValidation::run(json&)
{
    return notAvailable("checkValidation");
}

json FetchCertificate::run(json&)
{
    return notAvailable("fetchCertificate");
}

json CheckAri::run(json&)
{
    return notAvailable("checkAri");
}
