#include "common/GenericSessionCleanup.h"

#include "libtessel/Util/Log.h"

#include <exception>

GenericSessionCleanup::~GenericSessionCleanup()
{
    if (!_fn)
        return;
    try {
        _fn();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, __FILE__, __LINE__, "session clean-up failed: %s", e.what());
    } catch (...) {
        Log::log(Log::ERR, 0, __FILE__, __LINE__, "session clean-up failed with an unknown exception");
    }
}
