#include "libtessel/Util/UUID.h"

#include <string.h>

UUID::~UUID()
{
    explicit_bzero(_uuid, sizeof(_uuid));
}

void UUID::parse(const std::string& text)
{
    uuid_t parsed;
    // uuid_parse reads up to a NUL byte; a text with one inside is not a UUID.
    if (text.size() != 36 || uuid_parse(text.c_str(), parsed) != 0)
        throw std::runtime_error("UUID: invalid UUID string");
    memcpy(_uuid, parsed, sizeof(_uuid));
}

void UUID::regenerate()
{
    uuid_generate(_uuid);
}

std::string UUID::str() const
{
    char text[37];
    uuid_unparse_lower(_uuid, text);
    return std::string(text, 36);
}

UUIDv4::~UUIDv4() = default;

void UUIDv4::regenerate()
{
    uuid_generate_random(_uuid);
}
