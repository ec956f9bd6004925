// What the client tells a job at start (init_data.xml in the slot
// directory), and the resolution of logical file names through soft-link
// files.
#ifndef FORMATS_APP_INIT_DATA_H_
#define FORMATS_APP_INIT_DATA_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "formats/global_prefs.h"
#include "formats/host_info.h"
#include "formats/proxy_info.h"

struct APP_INIT_DATA {
  int major_version = 0;
  int minor_version = 0;
  int release = 0;
  int app_version = 0;
  char app_name[256] = {};
  char symstore[256] = {};
  char acct_mgr_url[256] = {};
  // The whole project_preferences element as text, from its start-tag line
  // to its end-tag line (as dup_element copies it); empty when absent.
  std::string project_preferences;
  int userid = 0;
  int teamid = 0;
  int hostid = 0;
  char user_name[256] = {};
  char team_name[256] = {};
  char project_dir[256] = {};
  char tavix_dir[4096] = {};
  char wu_name[256] = {};
  char result_name[256] = {};
  char authenticator[256] = {};
  int slot = 0;
  int client_pid = 0;
  double user_total_credit = 0;
  double user_expavg_credit = 0;
  double host_total_credit = 0;
  double host_expavg_credit = 0;
  double resource_share_fraction = 0;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time = 0;
  bool using_sandbox = false;
  bool vm_extensions_disabled = false;
  double rsc_fpops_est = 0;
  double rsc_fpops_bound = 0;
  double rsc_memory_bound = 0;
  double rsc_disk_bound = 0;
  double computation_deadline = 0;
  double fraction_done_start = 0;
  double fraction_done_end = 0;
  char gpu_type[64] = {};
  int gpu_device_num = -1;
  int gpu_opencl_dev_index = -1;
  double gpu_usage = 0;
  double ncpus = 0;
  bool vbox_window = false;
  std::vector<std::string> app_file_names;  // written, never read
  double checkpoint_period = 0;
  int shm_key = 0;
  double wu_cpu_time = 0;

  // Every field owns its value, so the record is copied, moved and
  // destroyed field by field by the compiler: a new field needs no hand-kept
  // list, only its default above.

  // Every field but app_file_names to its default (as constructed; above),
  // except that global_preferences gets its defaults() and so keeps its
  // mod_time and source fields.
  void clear();
};

// Reads init_data.xml from f, positioned at its start, into aid, which is
// cleared first; the checkpoint_period it held before the call is kept as
// the default for a file without one. Returns 0,
// or E_XML_SYNTAX when the root tag is missing (aid untouched) or the file
// ends before "/app_init_data" (the fields read so far stay set); an error
// of a project_preferences or global_preferences element is returned at
// once. Messages go to standard error; text from the file in them is made
// log-safe, and after 100 lines about unexpected items one more says how
// many others went unlogged.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Opens path as the client's file (XML_FILE_READER: without blocking, a
// regular file only) and parses it as above. E_FOPEN when it cannot be
// opened, with a line on standard error saying why unless the file does not
// exist (no file is the normal standalone case); else as above.
int parse_init_data_file(const char* path, APP_INIT_DATA& aid);

// The path behind a logical file name of the slot directory: the name
// itself, unless it is a plain file whose first line holds a soft_link
// element, whose text is then the path. E_NULL_POINTER for a null name;
// 0 otherwise (an unreadable file resolves to itself).
int resolve_logical_name(const char* name, char* path, int size);
int resolve_logical_name(const char* name, std::string& path);

#endif  // FORMATS_APP_INIT_DATA_H_
