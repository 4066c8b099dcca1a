#pragma once
// The ssh password feeder: runs a command (ssh) on a new pseudo-terminal and
// answers its first password prompt with the value of QV_SSHPASS. A second
// prompt (wrong password) or the question whether to trust an unknown host
// key ends the feeding; the command's own exit status is passed on.

namespace sshpass {

// argv: the command and its arguments. Returns the exit status: the
// command's, or 64 / 71 for the feeder's own failures.
int run(int argc, char** argv);
int handleoutput(int fd);
unsigned long match(const char* reference, const char* buffer, long length, unsigned long state);

} // namespace sshpass
