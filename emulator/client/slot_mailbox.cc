/*
 * Turns the files a job leaves in its slot into values for the client: exit markers, a trickle
 * message and upload requests. What has been dealt with is removed, so that a later call does not
 * take it again. Uploads are also answered, by a status file written into the slot.
 */
#include "emulator/client/slot_mailbox.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "formats/app_init_data.h"
#include "lib/dir_walker.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"

namespace {

const char kUploadRequest[] = "tavix_ufr_";
const char kUploadStatus[] = "tavix_ufs_";

// The lines of a small file without their line ends; false when absent.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
  std::string text;
  if (!path_exists(path.c_str()) || read_file_text(path.c_str(), text, 65536) != 0) return false;
  lines.clear();
  // A final line end adds no extra line, but an empty line before it counts: "3\nhi\n\n" gives
  // "3", "hi" and "". An empty file succeeds with no lines, so callers check for that before using
  // lines[0].
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool whole_int(const std::string& text, long& out) {
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  out = strtol(text.c_str(), &end, 10);
  return !text.empty() && errno == 0 && *end == '\0';
}

// Lines 1 .. n-1 joined again: a message or reason may hold line ends.
std::string join(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  // fclose comes first in the condition so that it runs even after a failed fputs; it also reports
  // errors that show only when the buffer is flushed.
  return fclose(f) == 0 && ok;
}

std::string copy_failure(const std::string& from, const std::string& to, int rc) {
  return "cannot copy " + from + " to " + to + ": " + error_text(rc);
}

}  // namespace

EXIT_MARKERS take_exit_markers(const std::string& slot) {
  EXIT_MARKERS m;
  std::vector<std::string> lines;
  long v = 0;
  // "STATUS\n" then, with a message, "MESSAGE\n" and "notice\n" or "\n".
  if (read_lines(slot + "/tavix_finish_called", lines) && !lines.empty() &&
      whole_int(lines[0], v)) {
    m.finished = true;
    m.finish_status = static_cast<int>(v);
    // From three lines on, the last one is the notice flag, possibly empty, and the rest is the
    // message: "1\na\nb\nnotice\n" gives the message "a\nb" with the notice set.
    if (lines.size() >= 3) {
      m.finish_notice = lines.back() == "notice";
      m.finish_message = join(lines, 1, lines.size() - 1);
    } else if (lines.size() == 2) {
      m.finish_message = lines[1];
    }
  }
  // "DELAY\n", then optionally "REASON\n" and "notice\n".
  if (read_lines(slot + "/tavix_temporary_exit", lines) && !lines.empty() &&
      whole_int(lines[0], v)) {
    m.temporary = true;
    m.temporary_exit.delay = static_cast<double>(v);
    size_t end = lines.size();
    // Here the flag line is optional, so the last line is taken off only when it reads "notice"
    // and a reason stands before it. "60\nnotice\n" therefore has the reason "notice" and no flag.
    if (end >= 3 && lines.back() == "notice") {
      m.temporary_exit.notice = true;
      --end;
    }
    m.temporary_exit.reason = join(lines, 1, end);
  }
  // Both markers go even when their content could not be parsed, so that they are not taken for
  // those of the next run.
  remove_exit_markers(slot);
  return m;
}

void remove_exit_markers(const std::string& slot) {
  remove_file((slot + "/tavix_finish_called").c_str());
  remove_file((slot + "/tavix_temporary_exit").c_str());
}

bool collect_trickle(const std::string& slot, const std::string& outbox, int slot_number,
                     int sequence, std::string& path, std::string& error) {
  const std::string from = slot + "/trickle_up.xml";
  // False with error untouched means there was no message; a failed copy also gives false but
  // fills error.
  if (!path_exists(from.c_str())) return false;
  path = outbox + "/trickle_up_" + std::to_string(slot_number) + "_" + std::to_string(sequence) +
         ".xml";
  const int rc = copy_file_contents(from.c_str(), path.c_str());
  if (rc != 0) {
    error = copy_failure(from, path, rc);
    return false;
  }
  // Removed only after a successful copy, so a message that could not be copied stays in the slot
  // for another try.
  remove_file(from.c_str());
  return true;
}

std::vector<UPLOAD_RECORD> serve_upload_requests(const std::string& slot, const std::string& outbox,
                                                 const UPLOAD_POLICY& policy) {
  std::vector<UPLOAD_RECORD> served;
  std::vector<std::string> names;
  {
    // The names are gathered first and the walker is closed, because serving a request adds and
    // removes files in this same directory.
    DIR_WALKER walker(slot.c_str());
    std::string entry;
    const size_t prefix = strlen(kUploadRequest);
    while (walker.next(entry)) {
      if (entry.compare(0, prefix, kUploadRequest) != 0) continue;
      std::string name = entry.substr(prefix);
      // A name is one path component of the slot; "." and ".." would
      // reach outside it.
      if (name.empty() || name == "." || name == "..") continue;
      names.push_back(name);
    }
  }
  const std::string upload_dir = outbox + "/uploads";
  mkdir(upload_dir.c_str(), 0755);
  for (const std::string& name : names) {
    UPLOAD_RECORD u;
    u.name = name;
    std::string source;
    const std::string logical = slot + "/" + name;
    resolve_logical_name(logical.c_str(), source);
    // A relative target is meant from the slot. When the name resolved to itself it already
    // contains the slot path, and adding it again would double it.
    if (!source.empty() && source[0] != '/' && source != logical) source = slot + "/" + source;
    const std::string copy = upload_dir + "/" + name;
    const bool present = is_regular_file_following_links(source.c_str());
    const int rc = present ? copy_file_contents(source.c_str(), copy.c_str()) : E_FILE_MISSING;
    const bool copied = rc == 0;
    if (copied) u.path = copy;
    if (present && !copied) u.error = copy_failure(source, copy, rc);
    // A status set for this name wins even when the file is missing or its copy failed. Otherwise
    // the policy's general status applies only to a copied file.
    auto named = policy.by_name.find(name);
    if (named != policy.by_name.end()) {
      u.status = named->second;
    } else {
      u.status = copied ? policy.status : E_FILE_MISSING;
    }
    const std::string answer = slot + "/" + kUploadStatus + name;
    if (!write_text(answer, "<status>" + std::to_string(u.status) + "</status>\n")) {
      if (!u.error.empty()) u.error += "; ";
      u.error += "cannot write " + answer + ": " + strerror(errno);
    }
    // The request goes last, after the answer has been tried, so a client that stops in between
    // finds it again.
    remove_file((slot + "/" + kUploadRequest + name).c_str());
    served.push_back(u);
  }
  return served;
}
