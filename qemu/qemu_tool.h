// Running one of QEMU's tools (qemu-img) to its end and reading what it
// printed. The tool is never run through a shell.
#ifndef QEMU_QEMU_TOOL_H_
#define QEMU_QEMU_TOOL_H_

#include <string>
#include <vector>

// Runs argv (argv[0] looked up on PATH) with standard output and standard
// error joined into output (at most 1 MiB kept). 0 when it exited with
// status 0; E_EXEC when it could not be started or ended otherwise (output
// says why); E_TIMEOUT when it ran past limit seconds and was killed.
int run_qemu_tool(const std::vector<std::string>& argv, std::string& output, double limit);

#endif  // QEMU_QEMU_TOOL_H_
