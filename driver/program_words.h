// The few words a person types, as opposed to the command lines the client
// writes: they are recognised only as the first argument, so a client's
// command line, whose unknown arguments are scanned past, never reaches them.
#ifndef DRIVER_PROGRAM_WORDS_H_
#define DRIVER_PROGRAM_WORDS_H_

// When argv[1] is one of the program's own words, carries it out and sets
// exit_status; returns false (and does nothing) for any other command line.
bool run_program_word(int argc, char** argv, int& exit_status);

#endif  // DRIVER_PROGRAM_WORDS_H_
