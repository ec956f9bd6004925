/*
 * Runs the --explain command: it parses the arguments, has each named path expanded into logs, and
 * prints a verdict per log followed by a summary. Verdicts are printed as they are made, while the
 * summary gathers counts for the end. A wrong command line returns before any log is read.
 */
#include "explain/explain.h"

#include <string.h>

#include <string>
#include <vector>

#include "explain/explain_report.h"
#include "explain/log_paths.h"
#include "explain/log_reader.h"
#include "lib/edit_distance.h"

namespace {

const char* const kUsage =
    "Usage: guestkeeper --explain [--json] PATH...\n"
    "  PATH: a job log (stderr.txt), a directory searched for stderr.txt files, or - for\n"
    "  standard input.\n";

void put(FILE* out, const std::string& text) { fwrite(text.data(), 1, text.size(), out); }

}  // namespace

int run_explain(int argc, char** argv, FILE* out, FILE* err) {
  bool json = false;
  bool options_end = false;
  std::vector<std::string> paths;
  for (int i = 2; i < argc; i++) {
    const char* arg = argv[i];
    if (!options_end && strcmp(arg, "--json") == 0) {
      json = true;
    } else if (!options_end && strcmp(arg, "--") == 0) {
      options_end = true;
    } else if (!options_end && strncmp(arg, "--", 2) == 0) {
      // The suggestion limit is one edit, so a distant word gets just the usage text.
      const std::string near = closest_word(arg, {"--json"}, 1);
      // The temporary made by near + "?" lives until fprintf returns, so its c_str() stays valid.
      fprintf(err, "guestkeeper --explain: unknown option %s%s%s\n%s", arg,
              near.empty() ? "" : "; did you mean ", near.empty() ? "" : (near + "?").c_str(),
              kUsage);
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    fprintf(err, "guestkeeper --explain: no log named\n%s", kUsage);
    return 2;
  }
  EXPLAIN_SUMMARY summary;
  int status = 0;
  auto explain_one = [&](const std::string& path, const std::string& error) {
    LOG_VERDICT v;
    if (error.empty()) {
      v = read_log(path);
    } else {
      v.file = path;
      v.read_error = error;
    }
    // Never reset to 0, so one unreadable log decides the exit status.
    if (!v.read_error.empty()) status = 1;
    summary.add(v);
    put(out, json ? verdict_json(v) : verdict_text(v));
  };
  for (const std::string& path : paths) {
    std::string error;
    // A path that fails here is reported on err and not counted in the summary.
    if (!for_each_log(path, explain_one, error)) {
      fprintf(err, "guestkeeper --explain: %s\n", error.c_str());
      status = 1;
    }
  }
  if (!json) put(out, "\n");
  put(out, json ? summary_json(summary) : summary_text(summary));
  fflush(out);
  return status;
}
