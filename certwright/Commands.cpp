#include "Commands.h"

#include <cstring>

namespace Commands {

const Entry table[9] = {
    {"register", &Register::run},
    {"createAccount", &CreateAccount::run},
    {"loadAccount", &LoadAccount::run},
    {"editAccount", &EditAccount::run},
    {"deactivateAccount", &DeactivateAccount::run},
    {"requestCertificate", &RequestCertificate::run},
    {"checkValidation", &CheckValidation::run},
    {"fetchCertificate", &FetchCertificate::run},
    {"checkAri", &CheckAri::run},
};

run_t find(const char* word)
{
    if (!word)
        return nullptr;
    for (const auto& entry : table)
        if (strcmp(entry.word, word) == 0)
            return entry.run;
    return nullptr;
}

} // namespace Commands
