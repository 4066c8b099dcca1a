#pragma once
// The command classes: one per command word, each with one static run()
// that takes the request and returns the result object, and reports every
// failure by throwing.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

#define CERTWRIGHT_COMMAND(name)                                                                                       \
    class name {                                                                                                       \
    public:                                                                                                            \
        static nlohmann::json run(nlohmann::json& request);                                                            \
    }

CERTWRIGHT_COMMAND(Register);
CERTWRIGHT_COMMAND(CreateAccount);
CERTWRIGHT_COMMAND(LoadAccount);
CERTWRIGHT_COMMAND(EditAccount);
CERTWRIGHT_COMMAND(DeactivateAccount);
CERTWRIGHT_COMMAND(RequestCertificate);
CERTWRIGHT_COMMAND(FetchCertificate);
CERTWRIGHT_COMMAND(CheckAri);

#undef CERTWRIGHT_COMMAND

// Carries an order from its validations to the finalized order, one step
// per run; the state travels with the order in the caller's hands.
class CheckValidation {
public:
    enum stati : int {
        NONE = 0,
        VALIDATIONS_LOADED = 1,
        CHECK = 2,
        VALIDATED = 3,
    };
    static const std::map<stati, std::string> _stati2txt;
    static const std::map<std::string, stati> _txt2stati;

    static nlohmann::json run(nlohmann::json& request);
    static nlohmann::json answerValidation(nlohmann::json& request);
    static nlohmann::json checkValidation(nlohmann::json& request);
    static nlohmann::json finalizeOrder(nlohmann::json& request);
};

namespace Commands {
using run_t = nlohmann::json (*)(nlohmann::json&);
struct Entry {
    const char* word;
    run_t run;
};
// The command words in the order they are matched.
extern const Entry table[9];
// Null for a word that is not a command.
run_t find(const char* word);
} // namespace Commands
