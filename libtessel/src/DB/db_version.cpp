/*
 * Returns the library version as a string literal; callers never free it.
 */
#include "libtessel/DB/db.h"

extern "C" const char* db_lib_version(void)
{
    return "1.23.6";
}
