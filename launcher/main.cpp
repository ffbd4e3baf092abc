/*
 * Passes the arguments and environment to launcher_main and exits with its status.
 */
#include "launcher/tool_table.h"

int main(int argc, char** argv, char** envp) { return launcher_main(argc, argv, envp); }
