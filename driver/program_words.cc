#include "driver/program_words.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/check_job.h"
#include "explain/explain.h"
#include "lib/build_info.h"
#include "lib/edit_distance.h"
#include "lib/filesys.h"
#include "lib/log_text.h"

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
      "                 what DIR/vbox_job.xml will do, without running it: the settings,\n"
      "                 when checkpoints come, warnings in plain words with their lines,\n"
      "                 the VBoxManage commands that would create the VM; exit 0 clean,\n"
      "                 1 warnings, 2 unusable (missing, unreadable, not well-formed)\n"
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

// The words a person may mean: a command line one edit away from one of
// them is a typing mistake, not a job to run in the current directory.
const std::vector<std::string> kWords = {"--help", "--version", "--check-job", "--explain",
                                         "--json"};

// A "--" argument one edit from a program word ("--check_job",
// "--verison"); says which word was meant. False for anything else.
bool refuse_misspelt_word(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0) continue;
    // A word itself, not first, is only an unknown argument of the client.
    const std::string meant = closest_word(arg, kWords, 1);
    if (meant.empty() || meant == arg) continue;
    fprintf(stderr,
            "guestkeeper: unknown word %s; did you mean %s? (guestkeeper --help lists the "
            "words)\n",
            log_safe(arg).c_str(), meant.c_str());
    return true;
  }
  return false;
}

// Someone started guestkeeper at a terminal in a directory that is no
// slot: running a job there would only leave a log and markers behind.
bool refuse_directory_without_a_job() {
  if (!isatty(STDIN_FILENO) && !isatty(STDERR_FILENO)) return false;
  if (entry_exists("vbox_job.xml") || entry_exists("init_data.xml")) return false;
  fprintf(stderr,
          "guestkeeper runs inside a TAVIX client's slot directory (vbox_job.xml, init_data.xml), "
          "and this directory holds neither: see guestkeeper --help, or scripts/run-job to run a "
          "job on the stand-ins.\n");
  return true;
}

bool run_exact_word(int argc, char** argv, int& exit_status) {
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

}  // namespace

bool run_program_word(int argc, char** argv, int& exit_status) {
  if (argc >= 2 && run_exact_word(argc, argv, exit_status)) return true;
  if (refuse_misspelt_word(argc, argv) || refuse_directory_without_a_job()) {
    exit_status = 2;
    return true;
  }
  return false;
}
