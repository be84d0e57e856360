// Running one shell command and learning whether it worked: shared by uart
// (cp) and dutyprobe (echo).
#pragma once

// Runs CMD with system() and waits for it. True when the shell ended
// normally with status 0. SIGCHLD is set to its default first: a web server
// may start CGI programs with it ignored, and system() then cannot collect
// the shell's status and reports -1 whatever the command did.
bool run_shell_command(const char *cmd);
