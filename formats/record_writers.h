// Writers of the records nested in init_data.xml, one element each, in the
// layout the reader takes back unchanged. Used by init_data_writer.
#ifndef FORMATS_RECORD_WRITERS_H_
#define FORMATS_RECORD_WRITERS_H_

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "formats/coprocs.h"
#include "formats/global_prefs.h"
#include "formats/host_info.h"
#include "formats/proxy_info.h"

// s with & < > " ' written as character references.
std::string xml_escape(const char* s);

// One element on a line of its own, indented as the nested records are.
inline void put_text(FILE* f, const char* name, const char* value) {
  fprintf(f, "    <%s>%s</%s>\n", name, xml_escape(value).c_str(), name);
}
inline void put_number(FILE* f, const char* name, double value) {
  fprintf(f, "    <%s>%f</%s>\n", name, value, name);
}
inline void put_int(FILE* f, const char* name, int value) {
  fprintf(f, "    <%s>%d</%s>\n", name, value, name);
}
inline void put_u64(FILE* f, const char* name, uint64_t value) {
  fprintf(f, "    <%s>%" PRIu64 "</%s>\n", name, value, name);
}

void write_host_info(FILE* f, const HOST_INFO& h);
void write_coprocs(FILE* f, const COPROCS& c);
void write_opencl_device_prop(FILE* f, const OPENCL_DEVICE_PROP& p, const char* element);
void write_proxy_info(FILE* f, const PROXY_INFO& p);
void write_global_prefs(FILE* f, const GLOBAL_PREFS& p);

#endif  // FORMATS_RECORD_WRITERS_H_
