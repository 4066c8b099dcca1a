// Apart from the rest of the session: the contact object's header cannot yet
// share a translation unit with the user object's.
#include "server/WebSession.h"

#include "server/Objects/Contact.h"

std::string WebSession::contactFullName(DB::Row* row, const std::string& prefix, const std::string& language)
{
    return Objects::Contact(row, language, prefix).getFullName();
}
