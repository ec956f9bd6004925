/*
 * Turns verdicts into text or JSON and counts them for the closing summary. EXPLAIN_SUMMARY::add
 * puts each verdict in one bucket, and rows() turns the non-empty buckets into sorted rows that
 * summary_text and summary_json both print. The verdict functions share ending_name and the code
 * helpers, so both formats name an ending alike. Throughout, a read error outranks everything
 * else, and the ending is looked up only for a placed verdict.
 */
#include "explain/explain_report.h"

#include <stdio.h>

#include <algorithm>

#include "explain/json_text.h"
#include "lib/code_names.h"
#include "lib/log_text.h"

namespace {

const char* const kUnknownAdvice =
    "The log does not say how the job ended (cut short, killed, or not written by guestkeeper): "
    "read its last lines.";
const char* const kUnreadableAdvice = "The file could not be read: see the error shown for it.";

std::string number(int n) { return std::to_string(n); }

// The cast prints a negative code as its 32-bit pattern, so -2135228409 gives 0x80BB0007. That
// takes 10 characters and a terminator, which fit the buffer.
std::string hex_code(int code) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

// The code's name for JSON: its name, else the number as the log shows it.
std::string code_word(int code) {
  if (const char* name = code_name(code)) return name;
  return is_hypervisor_code(code) ? hex_code(code) : number(code);
}

// Starts with a comma, so the object must already hold a field. A null pointer writes JSON null;
// the name is not escaped and must be a plain literal.
void json_field(std::string& out, const char* name, const std::string* value) {
  out += ", \"";
  out += name;
  out += "\": ";
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Like json_field, for a number; value is ignored when has is false.
void json_number(std::string& out, const char* name, bool has, int value) {
  out += ", \"";
  out += name;
  out += "\": ";
  out += has ? number(value) : "null";
}

}  // namespace

// The order of the tests matters: v.ending means something only when the log was read and placed.
std::string ending_name(const LOG_VERDICT& v) {
  if (!v.read_error.empty()) return UNREADABLE_ENDING;
  if (!v.placed) return UNKNOWN_ENDING;
  return job_ending_info(v.ending).id;
}

std::string code_text(int code) {
  const char* name = code_name(code);
  const std::string shown = is_hypervisor_code(code) ? hex_code(code) : number(code);
  return name ? std::string(name) + " (" + shown + ")" : shown;
}

// Tests in the same order as ending_name, and raises one bucket per log, so the buckets add up to
// logs_ and the shares to 1.
void EXPLAIN_SUMMARY::add(const LOG_VERDICT& v) {
  logs_++;
  if (!v.read_error.empty()) {
    unreadable_++;
  } else if (!v.placed) {
    unknown_++;
  } else {
    counts_[v.ending]++;
  }
}

std::vector<SUMMARY_ROW> EXPLAIN_SUMMARY::rows() const {
  std::vector<SUMMARY_ROW> rows;
  auto add_row = [&](const char* ending, int count, const char* advice, const char* volunteer) {
    // Leaves out endings that did not occur. It also guards the division below: with no logs every
    // count is 0, so logs_ is never a zero divisor.
    if (count == 0) return;
    SUMMARY_ROW r;
    r.ending = ending;
    r.count = count;
    // The cast avoids integer division: 2 of 7 logs gives 0.2857, not 0.
    r.share = static_cast<double>(count) / logs_;
    r.advice = advice;
    // A null volunteer text becomes empty, since a std::string must not be assigned a null
    // pointer. The advice has no such check and must not be null.
    r.volunteer = volunteer ? volunteer : "";
    rows.push_back(r);
  };
  for (int i = 0; i < JOB_ENDING_COUNT; i++) {
    const JOB_ENDING_INFO& info = job_ending_info(static_cast<JOB_ENDING>(i));
    add_row(info.id, counts_[i], info.project_advice, info.volunteer_advice);
  }
  add_row(UNKNOWN_ENDING, unknown_, kUnknownAdvice, nullptr);
  add_row(UNREADABLE_ENDING, unreadable_, kUnreadableAdvice, nullptr);
  // std::sort does not keep the order of equal elements, so the name breaks ties and the output
  // stays the same from run to run.
  std::sort(rows.begin(), rows.end(), [](const SUMMARY_ROW& a, const SUMMARY_ROW& b) {
    return a.count != b.count ? a.count > b.count : a.ending < b.ending;
  });
  return rows;
}

std::string verdict_text(const LOG_VERDICT& v) {
  std::string out = log_safe(v.file) + ": ";
  // Returns before the other fields, which say nothing about a file that could not be read.
  if (!v.read_error.empty()) return out + "unreadable: " + v.read_error + "\n";
  out += ending_name(v);
  if (v.placed) {
    switch (job_ending_info(v.ending).kind) {
      case ENDING_FINISH:
        out += ", finish status " + (v.has_status ? number(v.status) : "not logged");
        break;
      case ENDING_EXIT:
        out += ", exit status " + (v.has_status ? number(v.status) : "not logged");
        break;
      case ENDING_TEMPORARY:
        out += ", temporary exit, delay " + (v.has_delay ? number(v.delay) + " s" : "not logged");
        out += v.has_reason ? ", reason \"" + v.reason + "\"" : ", no reason logged";
        break;
    }
    if (v.has_code) out += "; code " + code_text(v.code);
    // Marks an ending inferred from earlier lines instead of read from the closing line.
    if (!v.from_closing_line) out += " (from the ending's own lines)";
  }
  out += "; starts " + number(v.starts);
  out += "; release " + (v.release.empty() ? std::string("not logged") : log_safe(v.release));
  out += "; VirtualBox " + (v.hypervisor_version.empty() ? std::string("not logged")
                                                         : log_safe(v.hypervisor_version));
  out += "\n";
  // Without a known ending, the reader gets the log's last lines to judge from.
  if (!v.placed) {
    out += "  last lines:\n";
    if (v.last_lines.empty()) out += "    (the log is empty)\n";
    for (const std::string& line : v.last_lines) out += "    | " + line + "\n";
  }
  return out;
}

std::string summary_text(const EXPLAIN_SUMMARY& s) {
  std::string out = "Summary of " + number(s.logs()) + (s.logs() == 1 ? " log" : " logs") + "\n";
  for (const SUMMARY_ROW& r : s.rows()) {
    char head[160];
    // Only the numbers and the ending's name go through the fixed buffer; advice of any length is
    // appended to the string. For 2 of 7 this prints "     2  28.6%  " before the name.
    snprintf(head, sizeof head, "%6d %5.1f%%  %s: ", r.count, r.share * 100, r.ending.c_str());
    out += head + r.advice;
    if (!r.volunteer.empty()) out += " Tell the volunteer: " + r.volunteer;
    out += "\n";
  }
  return out;
}

// Keys are present in every object, with null for what is not known, so a consumer can rely on the
// same fields for each log.
std::string verdict_json(const LOG_VERDICT& v) {
  std::string out = "{\"file\": ";
  append_json_string(out, v.file);
  const std::string ending = ending_name(v);
  json_field(out, "ending", &ending);
  const bool placed = v.placed && v.read_error.empty();
  // ENDING_FINISH is a filler that avoids looking up a meaningless ending; the kind is then
  // written as null.
  const ENDING_KIND kind = placed ? job_ending_info(v.ending).kind : ENDING_FINISH;
  std::string kind_word = kind == ENDING_FINISH      ? "finish"
                          : kind == ENDING_TEMPORARY ? "temporary exit"
                                                     : "exit";
  json_field(out, "kind", placed ? &kind_word : nullptr);
  json_number(out, "status", placed && v.has_status, v.status);
  json_number(out, "delay", placed && v.has_delay, v.delay);
  json_field(out, "reason", placed && v.has_reason ? &v.reason : nullptr);
  // Built even when unused, because json_field takes a pointer and the string must outlive the
  // call.
  const std::string code = code_word(v.code);
  json_field(out, "code", placed && v.has_code ? &code : nullptr);
  std::string source = v.from_closing_line ? "closing line" : "ending lines";
  json_field(out, "placed_from", placed ? &source : nullptr);
  json_number(out, "starts", v.read_error.empty(), v.starts);
  json_field(out, "release", v.release.empty() ? nullptr : &v.release);
  json_field(out, "hypervisor_version",
             v.hypervisor_version.empty() ? nullptr : &v.hypervisor_version);
  json_field(out, "error", v.read_error.empty() ? nullptr : &v.read_error);
  out += ", \"last_lines\": ";
  // Null means the lines do not apply; an unplaced log gets an array, which is [] when the log is
  // empty.
  if (placed || !v.read_error.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < v.last_lines.size(); i++) {
      if (i) out += ", ";
      append_json_string(out, v.last_lines[i]);
    }
    out += "]";
  }
  // The single line end closes the object, so output can be read line by line.
  out += "}\n";
  return out;
}

std::string summary_json(const EXPLAIN_SUMMARY& s) {
  std::string out = "{\"logs\": " + number(s.logs()) + ", \"summary\": [";
  bool first = true;
  for (const SUMMARY_ROW& r : s.rows()) {
    if (!first) out += ", ";
    first = false;
    char share[32];
    // A fraction, not the percentage of the text form: half of the logs is 0.5000 here and 50.0%
    // there.
    snprintf(share, sizeof share, "%.4f", r.share);
    out += "{\"ending\": ";
    append_json_string(out, r.ending);
    out += ", \"count\": " + number(r.count) + ", \"share\": " + share + ", \"advice\": ";
    append_json_string(out, r.advice);
    out += ", \"volunteer\": ";
    if (r.volunteer.empty()) {
      out += "null";
    } else {
      append_json_string(out, r.volunteer);
    }
    out += "}";
  }
  out += "]}\n";
  return out;
}
