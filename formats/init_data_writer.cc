/*
 * Turns an APP_INIT_DATA record into the text of init_data.xml. The path overload opens the file,
 * passes the stream to the stream overload and closes it. The stream overload writes the job's own
 * fields and leaves the host, proxy and preference blocks to their writers. Texts written here are
 * escaped, except the project preferences, which are markup already and only lose their outer
 * tags. Errors are looked for once, at the end, through the stream's state.
 */
#include "formats/init_data_writer.h"

#include <string.h>

#include "formats/record_writers.h"
#include "lib/error_codes.h"

namespace {

// An empty value leaves the element out. value must not be null, because its first character is
// read.
void text_line(FILE* f, const char* name, const char* value) {
  if (value[0]) fprintf(f, "<%s>%s</%s>\n", name, xml_escape(value).c_str(), name);
}

constexpr char kPrefsStart[] = "<project_preferences>\n";
constexpr char kPrefsEnd[] = "</project_preferences>\n";

// The reader stores the element as "<project_preferences>\n", the rest of
// the start tag's line (a line feed), the content and "</project_preferences>\n";
// the content alone is what goes between the tags again.
std::string preferences_content(const std::string& stored) {
  std::string s = stored;
  const size_t start_len = strlen(kPrefsStart);
  const size_t end_len = strlen(kPrefsEnd);
  // Text that does not begin with the start tag counts as bare content and is returned unchanged.
  // compare() clips to the string's length, so a shorter string just fails to match.
  if (s.compare(0, start_len, kPrefsStart) == 0) {
    s.erase(0, start_len);
    // Takes away one line feed only, so a blank line belonging to the content stays.
    if (!s.empty() && s[0] == '\n') s.erase(0, 1);
    // The size test has to come first: for shorter content the subtraction would wrap around and
    // compare() would throw.
    if (s.size() >= end_len && s.compare(s.size() - end_len, end_len, kPrefsEnd) == 0) {
      s.erase(s.size() - end_len);
    }
  }
  return s;
}

}  // namespace

// Replaces the five characters with named references and copies other bytes as they are. Existing
// references are not recognised, so escaping a text twice changes its meaning. s must be non-null
// and zero-terminated.
std::string xml_escape(const char* s) {
  std::string out;
  for (; *s; s++) {
    switch (*s) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += *s;
    }
  }
  return out;
}

// Numbers are written even when zero, unlike empty texts. Doubles use "%f", so 0.25 becomes
// 0.250000 and finer digits are rounded away.
int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
  fprintf(f,
          "<app_init_data>\n"
          "<major_version>%d</major_version>\n"
          "<minor_version>%d</minor_version>\n"
          "<release>%d</release>\n"
          "<app_version>%d</app_version>\n"
          "<userid>%d</userid>\n"
          "<teamid>%d</teamid>\n"
          "<hostid>%d</hostid>\n",
          a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid, a.hostid);
  text_line(f, "app_name", a.app_name);
  text_line(f, "symstore", a.symstore);
  text_line(f, "acct_mgr_url", a.acct_mgr_url);
  if (!a.project_preferences.empty()) {
    // If the stored text is nothing but the outer tags, inner is empty and an empty element is
    // written.
    std::string inner = preferences_content(a.project_preferences);
    // The reader drops the line that holds the end tag, so the content must
    // end its own last line.
    if (!inner.empty() && inner.back() != '\n') inner += '\n';
    fprintf(f, "<project_preferences>\n%s</project_preferences>\n", inner.c_str());
  }
  text_line(f, "team_name", a.team_name);
  text_line(f, "user_name", a.user_name);
  text_line(f, "project_dir", a.project_dir);
  text_line(f, "tavix_dir", a.tavix_dir);
  text_line(f, "authenticator", a.authenticator);
  text_line(f, "wu_name", a.wu_name);
  text_line(f, "result_name", a.result_name);
  fprintf(f, "<shm_key>%d</shm_key>\n", a.shm_key);
  fprintf(f,
          "<slot>%d</slot>\n"
          "<client_pid>%d</client_pid>\n"
          "<wu_cpu_time>%f</wu_cpu_time>\n"
          "<starting_elapsed_time>%f</starting_elapsed_time>\n"
          "<using_sandbox>%d</using_sandbox>\n"
          "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
          "<user_total_credit>%f</user_total_credit>\n"
          "<user_expavg_credit>%f</user_expavg_credit>\n"
          "<host_total_credit>%f</host_total_credit>\n"
          "<host_expavg_credit>%f</host_expavg_credit>\n"
          "<resource_share_fraction>%f</resource_share_fraction>\n"
          "<checkpoint_period>%f</checkpoint_period>\n"
          "<fraction_done_start>%f</fraction_done_start>\n"
          "<fraction_done_end>%f</fraction_done_end>\n",
          a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox,
          a.vm_extensions_disabled, a.user_total_credit, a.user_expavg_credit, a.host_total_credit,
          a.host_expavg_credit, a.resource_share_fraction, a.checkpoint_period,
          a.fraction_done_start, a.fraction_done_end);
  // gpu_type bypasses text_line, so its element appears even when the text is empty.
  fprintf(f,
          "<gpu_type>%s</gpu_type>\n"
          "<gpu_device_num>%d</gpu_device_num>\n"
          "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
          "<gpu_usage>%f</gpu_usage>\n"
          "<ncpus>%f</ncpus>\n"
          "<rsc_fpops_est>%f</rsc_fpops_est>\n"
          "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
          "<rsc_memory_bound>%f</rsc_memory_bound>\n"
          "<rsc_disk_bound>%f</rsc_disk_bound>\n"
          "<computation_deadline>%f</computation_deadline>\n"
          "<vbox_window>%d</vbox_window>\n",
          xml_escape(a.gpu_type).c_str(), a.gpu_device_num, a.gpu_opencl_dev_index, a.gpu_usage,
          a.ncpus, a.rsc_fpops_est, a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound,
          a.computation_deadline, a.vbox_window);
  write_host_info(f, a.host_info);
  write_proxy_info(f, a.proxy_info);
  write_global_prefs(f, a.global_preferences);
  for (const std::string& name : a.app_file_names) {
    fprintf(f, "<app_file>%s</app_file>\n", xml_escape(name.c_str()).c_str());
  }
  fputs("</app_init_data>\n", f);
  // Output is buffered, so a failed write may show only on the flush; ferror() also reports errors
  // left by earlier writes, those of the nested writers included.
  if (fflush(f) != 0 || ferror(f)) return E_FWRITE;
  return 0;
}

int write_init_data_file(const char* path, const APP_INIT_DATA& aid) {
  // "w" empties an existing file, and "e" is the glibc flag for close-on-exec, which keeps the
  // descriptor out of programs started by exec.
  FILE* f = fopen(path, "we");
  if (!f) return E_FOPEN;
  int rc = write_init_data_file(f, aid);
  // fclose() stands first in the condition so that the file is closed whatever rc is; an earlier
  // error takes precedence over a failing close.
  if (fclose(f) != 0 && !rc) rc = E_FWRITE;
  return rc;
}
