#include "libtessel/Util/Object/basic_Object.h"

#include "libtessel/Util/I18n.h"

namespace {

// "name (Invalid name), stats.user (Missing input)": one entry per field
// error, in key order, with the JSON-pointer path written with dots.
std::string flattenErrors(const nlohmann::json& errors)
{
    std::string message;
    if (errors.is_null())
        return message;
    const nlohmann::json flat = errors.flatten();
    for (const auto& [key, value] : flat.items()) {
        if (value.is_null())
            continue;
        if (!message.empty())
            message += ", ";
        std::string name = key.size() > 0 && key[0] == '/' ? key.substr(1) : key;
        for (char& c : name)
            if (c == '/')
                c = '.';
        message += name;
        message += " (";
        message += value.get<std::string>();
        message += ")";
    }
    return message;
}

std::string notFoundText(const std::string& language, const std::string& what, const std::string& key)
{
    return std::string(I18n::gettext(language, "Object not found or not authorised for it")) + " (" + what + key + ")";
}

} // namespace

basic_Object::InputException::InputException(nlohmann::json errorObject)
    : std::runtime_error("Input error"), errors(std::move(errorObject)), message(flattenErrors(errors))
{
}

basic_Object::InputException::InputException(const char* text)
    : std::runtime_error(text), errors(nullptr), message(text)
{
}

basic_Object::InputException::InputException(const std::string& text)
    : std::runtime_error(text), errors(nullptr), message(text)
{
}

basic_Object::NotFoundException::NotFoundException(const std::string& language, const std::string& what,
                                                   const std::string& key)
    : std::runtime_error(notFoundText(language, what, "/" + key))
{
}

basic_Object::NotFoundException::NotFoundException(const std::string& language, const std::string& what, uint64_t id)
    : std::runtime_error(notFoundText(language, what, "/id=" + std::to_string(id)))
{
}

basic_Object::NotFoundException::NotFoundException(const std::string& message) : std::runtime_error(message) {}
