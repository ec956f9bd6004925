// The driver's restart state, vbox_checkpoint.xml in the slot directory,
// and the two port announcement files beside it. Format:
//
//   <vbox_checkpoint>
//       <elapsed_time>%f</elapsed_time>
//       <cpu_time>%f</cpu_time>
//       <webapi_port>%d</webapi_port>
//       <remote_desktop_port>%d</remote_desktop_port>
//   </vbox_checkpoint>
//
// vbox_webapi.xml ("<webapi>" / "  <host_port>%d</host_port>" /
// "</webapi>") and vbox_remote_desktop.xml (the same under
// "<remote_desktop>") are written once, when missing, so they keep the
// ports of their first write for the life of the slot.
#ifndef JOB_VBOX_CHECKPOINT_H_
#define JOB_VBOX_CHECKPOINT_H_

struct VBOX_CHECKPOINT {
  double elapsed_time;
  double cpu_time;
  int webapi_port;
  int remote_desktop_port;

  VBOX_CHECKPOINT() { clear(); }
  void clear();
  // Replaces vbox_checkpoint.xml of the current directory crash-safely:
  // the file holds either the old or the new checkpoint, never a part.
  // Creates the announcement files when missing. Returns 0, or the first
  // failure (E_FOPEN, E_FWRITE, E_RENAME); a file that cannot be written
  // is skipped and the others are still tried.
  int write();
  // Stores the two times, then write().
  int update(double elapsed, double cpu);
  // Reads vbox_checkpoint.xml of the current directory (or the file given,
  // for tests and fuzzing). Returns 0, E_FOPEN when it cannot be opened or
  // is not a regular file (logged with the reason, except for a missing
  // file: the normal case on a first start) or E_XML_SYNTAX; fields read
  // before an error keep their values. Unknown items are logged one line
  // each, the first 100 of them, and then how many more there were.
  int parse(const char* path = "vbox_checkpoint.xml");
};

#endif  // JOB_VBOX_CHECKPOINT_H_
