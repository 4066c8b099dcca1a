#pragma once
// `quintovale --init`: the administrator confirms the onboarding of a fresh
// panel at the server's console with the code the browser shows. Talks to
// the local agent's service socket as the command-line service.

namespace Init {

// The exit status: 0 confirmed, 64 refused by the panel, 74 no connection,
// 76 no or invalid answer, 77 authentication refused.
int cliInitDialog();

} // namespace Init
