#include "driver/program_words.h"

#include <stdio.h>
#include <string.h>

#include "driver/check_job.h"
#include "explain/explain.h"
#include "lib/build_info.h"

namespace {

void print_version() {
  printf("guestkeeper %s\nsource revision %s\n", program_version(), source_revision());
}

void print_help() {
  printf(
      "Usage: guestkeeper [OPTION...]\n"
      "Runs one TAVIX job inside a VirtualBox virtual machine. The TAVIX client\n"
      "starts it in the job's slot directory, beside vbox_job.xml.\n"
      "\n"
      "Words for people (only as the first argument):\n"
      "  --help         this text\n"
      "  --version      the version and the source revision it was built from\n"
      "  --check-job [DIR] [--host-version X.Y.Z] [--host-features \"LIST\"]\n"
      "              [--extpack yes|no] [--bridged-interface NAME]\n"
      "                 what DIR/vbox_job.xml will do, without running it: the parser's\n"
      "                 lines, the settings, warnings, the VBoxManage commands that\n"
      "                 would create the VM; exit 0 clean, 1 warnings, 2 unusable\n"
      "  --explain [--json] PATH...\n"
      "                 how the jobs of these logs ended (stderr.txt files, directories\n"
      "                 searched for them, - for standard input) and what to do about\n"
      "                 it; --json: one JSON object per log, the summary last\n"
      "\n"
      "Options the client may pass:\n"
      "  --trickle N            send a status trickle every N seconds\n"
      "  --nthreads N           CPUs for the VM\n"
      "  --memory_size_mb N     memory for the VM, overriding the job file\n"
      "  --vmimage N            use vm_image_N as the disk image\n"
      "  --register_only        register the VM and keep it, then exit\n"
      "Unknown arguments are ignored.\n");
}

}  // namespace

bool run_program_word(int argc, char** argv, int& exit_status) {
  if (argc < 2) return false;
  const char* word = argv[1];
  if (strcmp(word, "--version") == 0) {
    print_version();
    exit_status = 0;
    return true;
  }
  if (strcmp(word, "--check-job") == 0) {
    exit_status = run_check_job(argc, argv);
    return true;
  }
  if (strcmp(word, "--explain") == 0) {
    exit_status = run_explain(argc, argv, stdout, stderr);
    return true;
  }
  if (strcmp(word, "--help") == 0) {
    print_help();
    exit_status = 0;
    return true;
  }
  return false;
}
