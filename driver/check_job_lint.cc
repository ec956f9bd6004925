/*
 * Reads the job file a second time, more strictly than the job's parser, and reports in plain
 * words what is unknown, misplaced or unusable. LINTER walks the items with a stack of open
 * elements: a start tag looks up its key according to the depth, text gathers in the innermost
 * element, and the end tag has the element judged. Problems with settings are collected and the
 * walk goes on, but a mismatched end tag stops it, since the nesting can no longer be trusted.
 */
#include "driver/check_job_lint.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "formats/xml_file_reader.h"
#include "job/vbox_job_keys.h"
#include "lib/edit_distance.h"
#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

// A misspelt key is this many edits from the key meant, at most.
constexpr int kKeyEdits = 2;

struct OPEN_ELEMENT {
  std::string name;
  long line;
  const JOB_KEY* key;                                    // nullptr: not a key at its place
  std::string value;                                     // the text read inside it
  bool seen_host_port = false, seen_guest_port = false;  // a port_forward's
};

std::string code(const std::string& text) { return "`" + log_safe(text) + "`"; }
std::string at_line(long line) { return " (line " + std::to_string(line) + ")"; }

std::string names_hint(const std::string& name, const std::vector<JOB_KEY>& keys) {
  std::vector<std::string> names;
  for (const JOB_KEY& k : keys) names.push_back(k.name);
  // "memory_sise_mb" is one edit from "memory_size_mb", which is within the limit. When no key is
  // near enough the hint is empty, and the message ends without a question.
  const std::string meant = closest_word(name, names, kKeyEdits);
  return meant.empty() ? "" : "; did you mean " + code(meant) + "?";
}

std::string number_text(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// What is wrong with `value` for `key`; "" when nothing is.
std::string value_problem(const JOB_KEY& key, std::string value, bool self_closing) {
  strip_spaces(value);
  if (key.kind == KEY_TEXT || key.kind == KEY_RULE) return "";
  if (key.kind == KEY_FLAG) {
    if (self_closing) return "";
    char* end = nullptr;
    // Base 0 accepts decimal, octal and 0x forms. For "yes" the conversion stops at the y, so *end
    // is not the terminator; empty text does end at the terminator, which is why it needs its own
    // test.
    strtol(value.c_str(), &end, 0);
    if (value.empty() || *end) {
      return code(value) + " is not a number: write <" + std::string(key.name) +
             "/> or 1 for yes, 0 for no";
    }
    return "";
  }
  if (self_closing)
    return "has no value: write <" + std::string(key.name) + ">NUMBER</" + key.name + ">";
  if (value.empty()) return "";  // an empty number element reads as 0
  errno = 0;
  char* end = nullptr;
  double v = strtod(value.c_str(), &end);
  if (*end || !isfinite(v)) return code(value) + " is not a number";
  if (errno) return code(value) + " is out of range";
  if (key.kind == KEY_WHOLE_NUMBER) {
    errno = 0;
    // "1.5" passes strtod above, but strtol stops at the point, so it is refused here. The cast
    // refuses numbers that fit a long but not an int, such as 3000000000 where long has 64 bits.
    long whole = strtol(value.c_str(), &end, 0);
    if (*end || errno || whole != static_cast<int>(whole)) {
      return code(value) + " is not a whole number";
    }
    v = static_cast<double>(whole);
  }
  // An infinite bound means no limit on that side. The combined message is used only when both
  // bounds are finite: with 1 and 65535, a value of 70000 gives "must be from 1 to 65535". The two
  // lines after it serve keys with one limit.
  if (isfinite(key.maximum) && isfinite(key.minimum) && (v < key.minimum || v > key.maximum)) {
    return code(value) + " must be from " + number_text(key.minimum) + " to " +
           number_text(key.maximum);
  }
  if (v < key.minimum) return code(value) + " must be at least " + number_text(key.minimum);
  if (v > key.maximum) return code(value) + " must be at most " + number_text(key.maximum);
  return "";
}

class LINTER {
 public:
  explicit LINTER(JOB_FILE_LINT& out) : out_(out) {}

  void run(XML_PARSER& xp) {
    // The root is put on the stack by hand, so that its end tag has something to close and a depth
    // of 1 means directly below the root.
    open_.push_back({"vbox_job", 1, nullptr, "", false, false});
    while (xp.next_tag()) {
      if (xp.item_is_tag) {
        // Returns at once so that the tests after the loop do not replace the mismatch already
        // recorded with a less exact "never closed".
        if (!tag(xp.item, xp.item_line)) return;
      } else {
        text(xp.item, xp.item_line);
      }
    }
    if (!xp.stream->ended) {
      out_.not_well_formed = "an item too long to read" + at_line(xp.item_line + 1);
    } else if (!open_.empty()) {
      out_.not_well_formed =
          "<" + log_safe(open_.back().name) + ">" + at_line(open_.back().line) + " is never closed";
    }
  }

 private:
  // The keys that may stand inside the innermost open element; nullptr
  // inside elements whose content is not looked at.
  const std::vector<JOB_KEY>* keys_here() const {
    // Depth decides the key list: the root's keys with only the root open, the rule's keys
    // directly inside a port_forward. Anything deeper gets nullptr and is followed for its nesting
    // only.
    if (open_.size() == 1) return &vbox_job_keys();
    if (open_.size() == 2 && open_.back().key && open_.back().key->kind == KEY_RULE) {
      return &port_forward_keys();
    }
    return nullptr;
  }
  bool inside_unknown() const {
    // Starts at 1 because the root's own key is nullptr and would make everything count as
    // unknown.
    for (size_t i = 1; i < open_.size(); ++i) {
      if (!open_[i].key) return true;
    }
    return false;
  }

  bool tag(std::string t, long line) {
    if (t.empty() || t[0] == '?' || t[0] == '!') return true;  // declarations
    if (t[0] == '/') {
      const std::string name = t.substr(1);
      if (open_.empty() || open_.back().name != name) {
        out_.not_well_formed = "end tag </" + log_safe(name) + ">" + at_line(line) +
                               (open_.empty() ? std::string(" closes no element")
                                              : " does not close <" + log_safe(open_.back().name) +
                                                    ">" + at_line(open_.back().line));
        return false;
      }
      close(line);
      return true;
    }
    const bool self_closing = t.back() == '/';
    if (self_closing) t.pop_back();
    OPEN_ELEMENT e{t, line, nullptr, "", false, false};
    if (const std::vector<JOB_KEY>* keys = keys_here()) {
      e.key = find_job_key(*keys, t);
      if (!e.key && !inside_unknown()) {
        std::string where = open_.size() == 2 ? " in " + open_.back().name : "";
        out_.problems.push_back("unknown element " + code(t) + where + at_line(line) +
                                names_hint(t, *keys));
      }
    }
    open_.push_back(e);
    if (self_closing) finish(open_.back(), true);
    if (self_closing) open_.pop_back();
    return true;
  }

  void text(const std::string& t, long line) {
    // With only the root open there is no setting the text could be the value of.
    if (open_.size() == 1) {
      out_.problems.push_back("text " + code(t) + " outside any setting" + at_line(line));
    } else {
      open_.back().value += t;
    }
  }

  void close(long) {
    // Copied and popped before finish is called, so that open_.back() there is the parent, whose
    // seen flags may need setting.
    OPEN_ELEMENT e = open_.back();
    open_.pop_back();
    finish(e, false);
  }

  void finish(OPEN_ELEMENT& e, bool self_closing) {
    // No key means that the element was already reported or stands where content is not looked at;
    // its value is not judged.
    if (!e.key) return;
    // A rule has no value of its own, only its ports to check. In a port_forward holding just a
    // guest_port, closing that port sets seen_guest_port, and closing the rule then reports that
    // it has no host_port.
    if (e.key->kind == KEY_RULE) {
      for (const char* port : {"host_port", "guest_port"}) {
        const bool seen = !strcmp(port, "host_port") ? e.seen_host_port : e.seen_guest_port;
        if (!seen) {
          out_.problems.push_back(std::string(e.name) + at_line(e.line) + " has no " + port +
                                  ": the rule forwards nothing");
        }
      }
      return;
    }
    if (!open_.empty() && open_.back().key && open_.back().key->kind == KEY_RULE) {
      if (!strcmp(e.key->name, "host_port")) open_.back().seen_host_port = true;
      if (!strcmp(e.key->name, "guest_port")) open_.back().seen_guest_port = true;
    }
    const std::string problem = value_problem(*e.key, e.value, self_closing);
    if (!problem.empty()) out_.problems.push_back(e.name + at_line(e.line) + ": " + problem);
  }

  JOB_FILE_LINT& out_;
  std::vector<OPEN_ELEMENT> open_;
};

}  // namespace

JOB_FILE_LINT lint_job_file(const std::string& path) {
  JOB_FILE_LINT out;
  XML_FILE_READER reader;
  // A file that cannot be opened gives an empty result, the same as a file without problems, so
  // callers have to establish first that it can be read.
  if (reader.open(path.c_str(), "vbox_job") != 0) return out;
  LINTER(out).run(reader.xp);
  return out;
}
