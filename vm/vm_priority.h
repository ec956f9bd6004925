// The priority of a VM process, shared by every controller.
#ifndef VM_VM_PRIORITY_H_
#define VM_VM_PRIORITY_H_

// Nice values are per thread on Linux: setpriority on the process id
// reaches its first thread only, not the virtual-CPU threads that do the
// work. Applies `nice` to every thread of /proc/PID/task (to the process
// id alone when the list cannot be read). Returns 0, or -1 when a thread
// refused (a refused raise back to normal counts as done when
// `accept_refused_raise`: an unprivileged user may lower but never raise
// a priority, which is logged once).
int set_nice_of_every_thread(int pid, int nice, bool accept_refused_raise);

#endif  // VM_VM_PRIORITY_H_
