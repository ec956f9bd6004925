// The few words a person types, as opposed to the command lines the client
// writes: they are recognised only as the first argument, so a client's
// command line, whose unknown arguments are scanned past, never reaches them.
#ifndef DRIVER_PROGRAM_WORDS_H_
#define DRIVER_PROGRAM_WORDS_H_

// When argv[1] is one of the program's own words, carries it out and sets
// exit_status. A command line that is a person's mistake is refused with
// one line on standard error and exit status 2, writing nothing: a "--"
// argument one edit from a program word, or a start at a terminal in a
// directory without vbox_job.xml and init_data.xml. Returns false (and
// does nothing) for any other command line: a job's.
bool run_program_word(int argc, char** argv, int& exit_status);

#endif  // DRIVER_PROGRAM_WORDS_H_
