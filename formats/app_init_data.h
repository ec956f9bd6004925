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
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The whole project_preferences element as text, from its start-tag line
  // to its end-tag line; null when absent. Owned by the record (malloc).
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char tavix_dir[4096];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  std::vector<std::string> app_file_names;  // written, never read
  double checkpoint_period;
  int shm_key;
  double wu_cpu_time;

  APP_INIT_DATA();
  // Deep copies: project_preferences is duplicated.
  APP_INIT_DATA(const APP_INIT_DATA& other);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
  ~APP_INIT_DATA();

  // Every field but app_file_names to its default (gpu_device_num and
  // gpu_opencl_dev_index -1). project_preferences is freed and set to null,
  // so never free it yourself and then call clear.
  void clear();
};

// Reads init_data.xml from f, positioned at its start, into aid, which is
// cleared first; the checkpoint_period it held before the call is kept as
// the default for a file without one. Returns 0,
// or E_XML_SYNTAX when the root tag is missing (aid untouched) or the file
// ends before "/app_init_data" (the fields read so far stay set); an error
// of a project_preferences or global_preferences element is returned at
// once. Messages go to standard error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// The path behind a logical file name of the slot directory: the name
// itself, unless it is a plain file whose first line holds a soft_link
// element, whose text is then the path. E_NULL_POINTER for a null name;
// 0 otherwise (an unreadable file resolves to itself).
int resolve_logical_name(const char* name, char* path, int size);
int resolve_logical_name(const char* name, std::string& path);

#endif  // FORMATS_APP_INIT_DATA_H_
