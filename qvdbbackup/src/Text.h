#pragma once
// Messages of qvdbbackup in the language of the terminal.

namespace qvdbbackup {

void initText();
// The translation of an English message, or the message itself.
const char* tr(const char* msgid);

} // namespace qvdbbackup
