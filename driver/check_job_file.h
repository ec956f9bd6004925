// The job checker's reading of vbox_job.xml: the job's own parser, run on
// the file of the current directory, with every line it logs placed at the
// file line it is about; and the settings as read, as a table.
#ifndef DRIVER_CHECK_JOB_FILE_H_
#define DRIVER_CHECK_JOB_FILE_H_

#include <stdio.h>

#include <string>
#include <vector>

class VBOX_JOB;

// One line the job's parser logged.
struct PARSER_NOTE {
  long line;            // file line of the item the parser took last before it
                        // (the tag whose value it refused); 0: none
  std::string message;  // as logged, without time and process id
};

// VBOX_JOB::parse of "vbox_job.xml" (soft link followed) into job, its
// log lines collected into notes instead of standard error. Returns
// parse's code (0, E_FOPEN, E_XML_SYNTAX).
int read_job_file(VBOX_JOB& job, std::vector<PARSER_NOTE>& notes);

// The settings of job, one per line as "  key  value", a "*" after a value
// that is the key's default; lists as one line each element or "(none)".
void print_settings(const VBOX_JOB& job, FILE* out);

#endif  // DRIVER_CHECK_JOB_FILE_H_
