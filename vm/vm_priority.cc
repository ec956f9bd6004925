/*
 * Collects a process's threads from /proc and then sets the nice value on each, going on after a
 * failure so that one refusal does not keep the rest from changing.
 */
#include "vm/vm_priority.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "lib/log_text.h"
#include "lib/wrapper_log.h"

int set_nice_of_every_thread(int pid, int nice, bool accept_refused_raise) {
  static bool refusal_logged = false;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<int> threads;
  if (DIR* dir = opendir(task_dir.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      // Leaves out "." and "..", which atoi would turn into 0, and setpriority takes 0 as the
      // caller itself.
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
        threads.push_back(atoi(entry->d_name));
    }
    closedir(dir);
  }
  bool listed = !threads.empty();
  // Without a list, ESRCH means the process is gone and gives -1.
  if (!listed) threads.push_back(pid);
  int result = 0;
  for (int tid : threads) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) continue;
    if (errno == ESRCH && listed) continue;  // the thread ended meanwhile
    if (errno == EACCES && accept_refused_raise) {
      if (!refusal_logged) {
        refusal_logged = true;
        wrapper_log("NOTE: The VM process stays at its lower priority: %s",
                    sys_error_text("setpriority", task_dir + "/" + std::to_string(tid)).c_str());
      }
      continue;
    }
    result = -1;
  }
  return result;
}
