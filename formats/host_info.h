// The computer as the client measured it: processor, memory, disk,
// operating system, benchmarks and coprocessors (element host_info of
// init_data.xml).
#ifndef FORMATS_HOST_INFO_H_
#define FORMATS_HOST_INFO_H_

#include <vector>

#include "formats/coprocs.h"

struct XML_PARSER;

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // stored in lower case
  double p_fpops;
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char virtualbox_version[256];
  COPROCS coprocs;
  int num_opencl_cpu_platforms;  // entries of opencl_cpu_props
  // At most MAX_OPENCL_CPU_PLATFORMS, held as many as there are (2 KB each,
  // in each copy of the init data).
  std::vector<OPENCL_CPU_PROP> opencl_cpu_props;

  HOST_INFO() { clear(); }
  // Every field to 0, false or empty; coprocs back to the CPU entry.
  void clear();
  // After the host_info start tag, up to "/host_info". With identity_only
  // only the benchmarks, p_calculated, p_vm_extensions_disabled and
  // host_cpid are taken. Returns 0 or E_XML_SYNTAX (end of input).
  int parse(XML_PARSER& xp, bool identity_only);
};

#endif  // FORMATS_HOST_INFO_H_
