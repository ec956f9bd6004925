/*
 * Runs a dry check of a job directory and turns what it finds into one report and one exit status.
 * The command line fills the options; check_job then changes into the directory, parses the job
 * file, and reads it a second time for mistakes the parser passes over, stopping early if either
 * reading makes the file unusable. Otherwise it loads the identity, builds the plans for the
 * hypervisors the job selects, and gathers the findings in a single warning list. That list is
 * printed before the plans, and its size decides the status, so a finding added after the printing
 * would be counted but not shown.
 */
#include "driver/check_job.h"

#include <string.h>
#include <unistd.h>

#include "driver/check_job_capture.h"
#include "driver/check_job_file.h"
#include "driver/check_job_lint.h"
#include "driver/check_job_warnings.h"
#include "driver/driver_state.h"
#include "formats/app_init_data.h"
#include "job/vbox_job.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

constexpr int kClean = 0, kWarnings = 1, kUnusable = 2;

bool is_release(const std::string& v) {
  // n starts uninitialised, so the order of the tests below matters: the numbers are looked at
  // only once leading_ints has succeeded.
  int n[3];
  size_t used = 0;
  // The used == v.size() test refuses text left over after the third number, and the sign tests
  // refuse negative parts.
  return leading_ints(v, "..", n, &used) && used == v.size() && n[0] >= 0 && n[1] >= 0 && n[2] >= 0;
}

// The identity of the job: DIR/init_data.xml when there is one, else the
// defaults. A file that is there but cannot be read is said.
void load_identity(PLAN_IDENTITY& id, std::string& problem) {
  default_identity(id);
  // A missing file is a normal case and no problem: the defaults set just above stay, and problem
  // stays empty.
  if (!entry_exists("init_data.xml")) return;
  APP_INIT_DATA aid;
  LOG_CAPTURE quiet;  // the reader's own lines; the result says enough
  int rc = parse_init_data_file("init_data.xml", aid);
  // Ends the capture before the result is acted on, so standard error is back in place for
  // whatever follows.
  quiet.finish();
  if (rc) {
    problem = std::string("init_data.xml cannot be read (") + error_text(rc) +
              "): the stated defaults are used";
    return;
  }
  // The file is parsed into a separate aid and taken over only here, after success. A file that
  // fails halfway therefore leaves the defaults whole instead of mixing them with what was read.
  id.init_data = aid;
  id.standalone = false;
}

void print_identity(const PLAN_IDENTITY& id, const VM_PLAN& plan, FILE* out) {
  const APP_INIT_DATA& a = id.init_data;
  fprintf(out, "  identity (%s): VM %s, slot %d at %s, client %d.%d.%d, CPUs %s\n",
          id.standalone ? "stated defaults, no init_data.xml" : "from init_data.xml",
          log_safe(plan.vm_name).c_str(), a.slot, log_safe(plan.slot_path).c_str(), a.major_version,
          a.minor_version, a.release, log_safe(plan.cpu_count).c_str());
}

void print_host(const PLAN_HOST& h, FILE* out) {
  fprintf(out,
          "  host: VirtualBox %s, processor features \"%s\", extension pack %s, bridged "
          "interface %s\n",
          log_safe(h.version).c_str(), log_safe(h.features).c_str(),
          h.extension_pack ? "yes" : "no", log_safe(h.bridged_interface).c_str());
}

// A parser line without the parser's own name ("VBOX_JOB::parse(): "),
// with the file line it is about.
std::string plain_note(const PARSER_NOTE& n) {
  std::string m = n.message;
  const size_t prefix = m.find("::parse(): ");
  if (prefix != std::string::npos) m.erase(0, prefix + strlen("::parse(): "));
  if (n.line > 0) m += " (line " + std::to_string(n.line) + ")";
  return m;
}

// The parser's lines that the checker's own reading does not already say
// in plain words: unknown elements, stray text and values that do not
// convert all come out of the parser as "unexpected text".
bool said_by_the_reading(const PARSER_NOTE& n) {
  // These are pieces of the parsers' own wording, matched anywhere in the message. If that wording
  // changes, the lines stop matching and the same mistake is listed twice, once by each reading.
  for (const char* said : {"unexpected text", "unspecified host port", "unspecified guest port",
                           "more unexpected items not logged"}) {
    if (n.message.find(said) != std::string::npos) return true;
  }
  return false;
}

// When the job's checkpoints come: an information line, since every job
// has its own random offset.
void print_checkpoint_plan(const VBOX_JOB& job, const PLAN_IDENTITY& id, FILE* out) {
  fprintf(out, "Checkpoints (information, not a warning)\n");
  if (job.disable_automatic_checkpoints) {
    fprintf(out,
            "  no snapshots (disable_automatic_checkpoints): the times are saved whenever the "
            "client asks for a checkpoint\n");
    return;
  }
  // A client period of 300 s against a minimum of 600 s gives an interval of 600 s; a period of
  // 900 s against the same minimum gives 900 s.
  const double period = id.init_data.checkpoint_period;
  const double interval =
      period > job.minimum_checkpoint_interval ? period : job.minimum_checkpoint_interval;
  // The offset runs from 0 up to one less than the range, so the latest first checkpoint is the
  // interval plus this value.
  const int longest_offset = CHECKPOINT_OFFSET_RANGE - 1;
  fprintf(out,
          "  the first one at %.0f to %.0f s of elapsed time (the interval, %.0f s, plus a random "
          "offset of 0 to %d s), then every %.0f s, each when the client also asks for one; the "
          "interval is the larger of minimum_checkpoint_interval (%.0f s) and the client's "
          "checkpoint period (%.0f s%s)\n",
          interval, interval + longest_offset, interval, longest_offset, interval,
          job.minimum_checkpoint_interval, period,
          id.standalone ? ", no init_data.xml" : ", from init_data.xml");
}

}  // namespace

bool parse_check_job_options(int argc, const char* const* argv, CHECK_JOB_OPTIONS& o,
                             std::string& error) {
  bool have_dir = false;
  // Starts at 2 because argv[0] is the program and argv[1] is the --check-job word itself.
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == "--host-version" || word == "--host-features" || word == "--extpack" ||
        word == "--bridged-interface") {
      if (!has_value) {
        error = word + " needs a value";
        return false;
      }
      // Steps i over the value so that the loop does not see it again as a word of its own. The
      // value is taken as it stands, even when it begins with "--"; an option given twice keeps
      // its last value.
      const std::string value = argv[++i];
      if (word == "--host-version") {
        if (!is_release(value)) {
          error = "--host-version needs MAJOR.MINOR.RELEASE, not '" + log_safe(value) + "'";
          return false;
        }
        o.host.version = value;
      } else if (word == "--host-features") {
        o.host.features = value;
      } else if (word == "--extpack") {
        if (value != "yes" && value != "no") {
          error = "--extpack needs yes or no, not '" + log_safe(value) + "'";
          return false;
        }
        o.host.extension_pack = value == "yes";
      } else {
        o.host.bridged_interface = value;
      }
    } else if (word.compare(0, 2, "--") == 0 || have_dir) {
      error = "unexpected argument '" + log_safe(word) + "'";
      return false;
    } else {
      o.dir = word;
      have_dir = true;
    }
  }
  return true;
}

int check_job(const CHECK_JOB_OPTIONS& options, FILE* out) {
  // Must come first: the job file and init_data.xml are both named relative to the working
  // directory from here on.
  if (chdir(options.dir.c_str()) != 0) {
    fprintf(out, "%s\n", sys_error_text("chdir", options.dir).c_str());
    return kUnusable;
  }
  char here[PATH_BUFFER_SIZE];
  to_absolute_path("vbox_job.xml", here);
  fprintf(out, "Job file %s\n", log_safe(here).c_str());

  VBOX_JOB job;
  std::vector<PARSER_NOTE> notes;
  int rc = read_job_file(job, notes);
  if (rc) {
    // The parser's lines are shown here because they were captured and would otherwise be lost;
    // they often hold the only reason for the failure.
    for (const PARSER_NOTE& n : notes) fprintf(out, "  %s\n", plain_note(n).c_str());
    fprintf(out, "The job file cannot be used (%d, %s): the job would end at once.\n", rc,
            error_text(rc));
    return kUnusable;
  }
  std::string path;
  resolve_logical_name("vbox_job.xml", path);
  // The second reading works on the resolved path and runs only after the parser has accepted the
  // file. An empty result from it can therefore be taken as nothing found rather than as a file
  // that did not open.
  const JOB_FILE_LINT reading = lint_job_file(path);
  if (!reading.not_well_formed.empty()) {
    fprintf(out,
            "The job file is not well-formed XML: %s. The job's parser would read on past it and "
            "run the job without the settings it lost there.\n",
            reading.not_well_formed.c_str());
    return kUnusable;
  }

  fprintf(out, "Settings as read (* = default)\n");
  print_settings(job, out);

  PLAN_IDENTITY id;
  std::string identity_problem;
  load_identity(id, identity_problem);
  print_checkpoint_plan(job, id, out);
  const PLANNED_HYPERVISORS planned = planned_hypervisors(job.hypervisor);
  VM_PLAN plan, qemu_plan;
  // The plans are made before any warning is gathered, because job_warnings needs a plan's media
  // and the plans' own errors become warnings too. A hypervisor that is not planned leaves its
  // plan as constructed.
  if (planned.virtualbox) make_vm_plan(job, id, options.host, plan);
  if (planned.qemu) make_qemu_plan(job, id, qemu_plan);

  std::vector<std::string> warnings = reading.problems;
  // Only the parser lines that the second reading does not cover are added, so one mistake counts
  // once in the total.
  for (const PARSER_NOTE& n : notes) {
    if (!said_by_the_reading(n)) warnings.push_back(plain_note(n));
  }
  if (!identity_problem.empty()) warnings.push_back(identity_problem);
  // With both hypervisors planned, the media of the VirtualBox plan are the ones checked.
  for (const std::string& w :
       job_warnings(job, planned.virtualbox ? plan.media : qemu_plan.media)) {
    warnings.push_back(w);
  }
  if (planned.virtualbox) {
    for (const std::string& w : os_type_warnings(job)) warnings.push_back(w);
  }
  for (const std::string& u : planned.unknown) {
    warnings.push_back("hypervisor names '" + log_safe(u) +
                       "', which is no hypervisor (virtualbox, qemu): the driver passes it over");
  }
  for (const VM_PLAN* p : {&plan, &qemu_plan}) {
    for (const std::string& e : p->errors) warnings.push_back("the driver would log: " + e);
    for (const std::string& n : p->notes)
      warnings.push_back("under QEMU the driver would log: " + n);
    if (p->code) {
      warnings.push_back(std::string("VM creation would fail (") + std::to_string(p->code) + ", " +
                         error_text(p->code) + ")");
    }
  }
  fprintf(out, "Warnings\n");
  if (warnings.empty()) fprintf(out, "  (none)\n");
  for (const std::string& w : warnings) fprintf(out, "  - %s\n", w.c_str());

  // Both printers only print: the plans were made above, so their failures are already in the
  // warning list by the time the commands appear.
  auto print_virtualbox_plan = [&] {
    fprintf(out, "VM plan: the VBoxManage commands create_vm would run\n");
    print_host(options.host, out);
    print_identity(id, plan, out);
    for (const std::string& c : plan.commands) fprintf(out, "  %s\n", log_safe(c).c_str());
    if (plan.code) fprintf(out, "  (creation stops here with %d)\n", plan.code);
  };
  auto print_qemu_plan = [&] {
    fprintf(out, "QEMU plan: the command line start would run (in the slot directory)\n");
    print_identity(id, qemu_plan, out);
    for (const std::string& c : qemu_plan.commands) fprintf(out, "  %s\n", log_safe(c).c_str());
    if (qemu_plan.code) fprintf(out, "  (creation stops here with %d)\n", qemu_plan.code);
  };
  // The QEMU plan sits between two opposite tests, so the VirtualBox plan is printed once at most,
  // before or after it according to virtualbox_first.
  if (planned.virtualbox && planned.virtualbox_first) print_virtualbox_plan();
  if (planned.qemu) print_qemu_plan();
  if (planned.virtualbox && !planned.virtualbox_first) print_virtualbox_plan();

  // Each entry of the list counts, whatever its source, so one entry prints "1 warning" and gives
  // kWarnings, while an empty list prints "0 warnings" and gives kClean.
  const size_t problems = warnings.size();
  fprintf(out, "%zu warning%s\n", problems, problems == 1 ? "" : "s");
  return problems ? kWarnings : kClean;
}

int run_check_job(int argc, const char* const* argv) {
  CHECK_JOB_OPTIONS options;
  std::string error;
  if (!parse_check_job_options(argc, argv, options, error)) {
    fprintf(stderr,
            "guestkeeper --check-job: %s\n"
            "Usage: guestkeeper --check-job [DIR] [--host-version X.Y.Z] [--host-features "
            "\"LIST\"] [--extpack yes|no] [--bridged-interface NAME]\n",
            error.c_str());
    return kUnusable;
  }
  int status = check_job(options, stdout);
  fflush(stdout);
  return status;
}
