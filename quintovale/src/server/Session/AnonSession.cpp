#include "server/Session/AnonSession.h"

AnonSession::~AnonSession()
{
    eraseStorage(_sessionNumber);
}
