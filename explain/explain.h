// `guestkeeper --explain [--json] PATH...`: how the jobs of these logs
// ended and what to do about it. Reads the logs and nothing else; writes
// only to standard output and standard error.
#ifndef EXPLAIN_EXPLAIN_H_
#define EXPLAIN_EXPLAIN_H_

#include <stdio.h>

// argv[1] is "--explain". Exit status: 0 every path was read, 1 some path
// or log could not be read (the others are still explained), 2 a wrong
// command line.
int run_explain(int argc, char** argv, FILE* out, FILE* err);

#endif  // EXPLAIN_EXPLAIN_H_
