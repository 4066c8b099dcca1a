#include "server/AnonSession.h"

AnonSession::~AnonSession()
{
    eraseStorage(_sessionNumber);
}
