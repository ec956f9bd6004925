// Writes init_data.xml in the client's layout, host_info, proxy_info and
// global_preferences included. guestkeeper never writes this file; the
// client stand-in and the tests do.
#ifndef FORMATS_INIT_DATA_WRITER_H_
#define FORMATS_INIT_DATA_WRITER_H_

#include <stdio.h>

#include "formats/app_init_data.h"

// Text fields are written with XML-special characters as references.
// project_preferences may hold the element as the reader stores it (its
// outer tag lines are then not repeated) or only its content.
//
// Writes the whole document to f (not closed). Returns 0 or E_FWRITE when
// the stream reports an error.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);

// Creates or replaces the file at path. E_FOPEN when it cannot be created,
// E_FWRITE when writing or closing fails.
int write_init_data_file(const char* path, const APP_INIT_DATA& aid);

#endif  // FORMATS_INIT_DATA_WRITER_H_
