// Writers of the records nested in init_data.xml, one element each, in the
// layout the reader takes back unchanged. Used by init_data_writer.
#ifndef FORMATS_RECORD_WRITERS_H_
#define FORMATS_RECORD_WRITERS_H_

#include <stdio.h>

#include <string>

#include "formats/coprocs.h"
#include "formats/global_prefs.h"
#include "formats/host_info.h"
#include "formats/proxy_info.h"

// s with & < > " ' written as character references.
std::string xml_escape(const char* s);

void write_host_info(FILE* f, const HOST_INFO& h);
void write_coprocs(FILE* f, const COPROCS& c);
void write_opencl_device_prop(FILE* f, const OPENCL_DEVICE_PROP& p, const char* element);
void write_proxy_info(FILE* f, const PROXY_INFO& p);
void write_global_prefs(FILE* f, const GLOBAL_PREFS& p);

#endif  // FORMATS_RECORD_WRITERS_H_
