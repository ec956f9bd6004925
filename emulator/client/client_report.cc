/*
 * Turns the record of a run into two texts: JSON for programs and a short summary for people. The
 * JSON is assembled by hand from small helpers that each return a finished piece of JSON, which
 * OBJECT and array join with separators. Strings and numbers must therefore pass through quoted
 * and number before they are joined. The summary is built separately, leaves out lines that have
 * nothing to show and flattens text that may contain line breaks. Neither form changes the report
 * it is given.
 */
#include "emulator/client/client_report.h"

#include <stdio.h>

#include <cmath>

#include "lib/code_names.h"
#include "lib/replace_file.h"

namespace {

// Returns s as a JSON string, with its quotes. The loop variable is unsigned so that UTF-8 bytes
// from 0x80 up do not turn negative where char is signed; they would then pass the c < 0x20 test
// and be escaped as control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity, so these become null and the file stays parseable. 17 significant
// digits are enough to read the same double back, and whole numbers come out plain: 600 prints as
// 600. The int fields of the report also pass through here, since a double holds a 32-bit int
// exactly.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  snprintf(buf, sizeof(buf), "%.17g", v);
  return buf;
}

// Builds "key": value pairs with commas in between.
class OBJECT {
 public:
  // A multi-line object puts each pair on a line of its own.
  explicit OBJECT(bool multi_line = false) : separator_(multi_line ? ",\n  " : ", ") {}
  // Appends value as it stands, so it must already be valid JSON: a quoted string, a number or a
  // nested object or array. The separator goes before each pair except the first, recognised by
  // text_ still being empty, so no trailing comma can appear. Returning *this allows the calls to
  // be chained.
  OBJECT& raw(const char* key, const std::string& value) {
    text_ += (text_.empty() ? "" : separator_) + quoted(key) + ": " + value;
    return *this;
  }
  OBJECT& str(const char* key, const std::string& v) { return raw(key, quoted(v)); }
  OBJECT& num(const char* key, double v) { return raw(key, number(v)); }
  OBJECT& flag(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
  // Meant for an object created with multi_line, whose separator has the same two-space indent as
  // the first pair gets here. Nested objects use inline_done to stay on one line.
  std::string done() const { return "{\n  " + text_ + "\n}"; }
  std::string inline_done() const { return "{" + text_ + "}"; }

 private:
  const char* separator_;
  std::string text_;
};

// Here one must return finished JSON for an item, as quoted does for plain strings and the lambdas
// below do for records. An empty list gives [].
template <typename T, typename F>
std::string array(const std::vector<T>& items, F one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += one(items[i]);
  }
  return out + "]";
}

// Replaces line breaks with spaces in its own copy, so that text from the job cannot spread over
// several summary lines or look like entries of its own.
std::string flat(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

// The last status report is built first as an inline object and then inserted with raw; str would
// turn it into a quoted string. Fields are written even when empty or zero, so a reader finds the
// same keys whatever the outcome of the run.
std::string report_json(const CLIENT_REPORT& r) {
  const STATUS_REPORT& s = r.last_report;
  std::string last = OBJECT()
                         .num("current_cpu_time", s.current_cpu_time)
                         .num("checkpoint_cpu_time", s.checkpoint_cpu_time)
                         .num("fraction_done", s.fraction_done)
                         .num("other_pid", s.other_pid)
                         .num("bytes_sent", s.bytes_sent)
                         .num("bytes_received", s.bytes_received)
                         .flag("want_network", s.want_network)
                         .inline_done();
  OBJECT o(true);
  o.str("final_status", r.final_status)
      .str("error", r.error)
      .raw("lost", array(r.lost, quoted))
      .num("finish_status", r.finish_status)
      .str("finish_message", r.finish_message)
      .flag("finish_notice", r.finish_notice)
      .num("last_exit_status", r.last_exit_status)
      .num("starts", r.starts)
      .num("restarts", r.restarts)
      .num("crashes", r.crashes)
      .num("kills", r.kills)
      .raw("temporary_exits", array(r.temporary_exits,
                                    [](const TEMPORARY_EXIT_RECORD& t) {
                                      return OBJECT()
                                          .num("delay", t.delay)
                                          .str("reason", t.reason)
                                          .flag("notice", t.notice)
                                          .inline_done();
                                    }))
      .raw("trickles", array(r.trickles, quoted))
      .raw("uploads", array(r.uploads,
                            [](const UPLOAD_RECORD& u) {
                              return OBJECT()
                                  .str("name", u.name)
                                  .num("status", u.status)
                                  .str("path", u.path)
                                  .str("error", u.error)
                                  .inline_done();
                            }))
      .str("web_graphics_url", r.web_graphics_url)
      .str("remote_desktop_addr", r.remote_desktop_addr)
      .num("status_reports", r.status_reports)
      .raw("last_report", last)
      .raw("times_back", array(r.times_back, quoted))
      .num("heartbeats", r.heartbeats)
      .raw("control_sent", array(r.control_sent, quoted))
      .num("elapsed", r.elapsed)
      .str("slot_dir", r.slot_dir)
      .raw("events", array(r.events, [](const CLIENT_EVENT& e) {
             return OBJECT().num("at", e.at).str("text", e.text).inline_done();
           }));
  return o.done() + "\n";
}

int write_report_file(const std::string& path, const CLIENT_REPORT& r) {
  return replace_file_contents(path, report_json(r));
}

// Fixed-size buf receives only formatted numbers. Texts of unknown length, such as messages and
// paths, are appended to out directly, so buf cannot cut them short.
std::string report_summary(const CLIENT_REPORT& r) {
  char buf[256];
  std::string out = "== Run summary\n";
  out += "  final status:   " + r.final_status;
  if (r.final_status == "finished") {
    snprintf(buf, sizeof(buf), " (status %d)", r.finish_status);
    out += buf;
  }
  out += "\n";
  // A finish status that is a code is named, as the job's log names it.
  const std::string code = code_name_line(r.finish_status);
  // finish_status means something only for a finished run, so the final status is tested as well.
  // Statuses without a name, such as 0 or 3, give an empty text and no line.
  if (r.final_status == "finished" && !code.empty()) out += "  code:           " + code + "\n";
  if (!r.error.empty()) out += "  error:          " + r.error + "\n";
  for (const std::string& l : r.lost) out += "  lost:           " + flat(l) + "\n";
  if (!r.finish_message.empty())
    out +=
        "  message:        " + flat(r.finish_message) + (r.finish_notice ? " (notice)" : "") + "\n";
  snprintf(buf, sizeof(buf),
           "  starts:         %d (restarts %d, crashes %d, kills %d, "
           "temporary exits %zu)\n",
           r.starts, r.restarts, r.crashes, r.kills, r.temporary_exits.size());
  out += buf;
  snprintf(buf, sizeof(buf), "  trickles:       %zu\n  uploads:        %zu\n", r.trickles.size(),
           r.uploads.size());
  out += buf;
  if (!r.web_graphics_url.empty()) out += "  web graphics:   " + flat(r.web_graphics_url) + "\n";
  if (!r.remote_desktop_addr.empty())
    out += "  remote desktop: " + flat(r.remote_desktop_addr) + "\n";
  const STATUS_REPORT& s = r.last_report;
  // fraction_done is a share of 1, so 0.5 is shown as 50.0%. The byte counts are doubles, printed
  // without decimals.
  snprintf(buf, sizeof(buf),
           "  last report:    cpu %.1f s, checkpoint cpu %.1f s, done %.1f%%, "
           "pid %d, sent %.0f B, received %.0f B (%d reports)\n",
           s.current_cpu_time, s.checkpoint_cpu_time, s.fraction_done * 100, s.other_pid,
           s.bytes_sent, s.bytes_received, r.status_reports);
  out += buf;
  snprintf(buf, sizeof(buf), "  elapsed:        %.1f s\n", r.elapsed);
  out += buf;
  if (!r.slot_dir.empty()) out += "  slot:           " + r.slot_dir + "\n";
  return out;
}
