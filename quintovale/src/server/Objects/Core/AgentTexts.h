#pragma once
// The texts an agent answers a refused change with are its own, in English
// (the Lua modules' and the agent's handlers'); the panel keeps them as
// they came, since every reader of a row may read another language. Shown
// to a person, a text the agent is known to say reads in that person's
// language: the known texts are the panel's catalogue entries, each with
// "%s" where the agent puts a name or a program's own output, which stays
// as it came. Any other text is returned unchanged. Any thread.

#include <string>

namespace AgentTexts {

// The agent's text in the language, or the text itself.
std::string translate(const std::string& language, const std::string& text);
// Whether the text is one the agent is known to say (and so one a caller
// may be shown).
bool isKnown(const std::string& text);

} // namespace AgentTexts
