// Running one shell command: shared by uart and dutyprobe.
#include "shell.h"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

bool run_shell_command(const char *cmd)
{
    signal(SIGCHLD, SIG_DFL);
    int status = system(cmd);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
