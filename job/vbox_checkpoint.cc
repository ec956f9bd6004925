#include "job/vbox_checkpoint.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "formats/xml_file_reader.h"
#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"
#include "lib/wrapper_log.h"

namespace {

constexpr char kCheckpointFile[] = "vbox_checkpoint.xml";
constexpr char kWebApiFile[] = "vbox_webapi.xml";
constexpr char kRemoteDesktopFile[] = "vbox_remote_desktop.xml";

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// The announcement files are written once and never again, so a torn write
// would stay for the life of the slot: they go through the same safe
// replacement as the checkpoint.
int announce_port(const char* path, const char* root, int port) {
  if (path_exists(path)) return 0;
  return replace_file_contents(
      path, format_text("<%s>\n  <host_port>%d</host_port>\n</%s>\n", root, port, root));
}

// The items after the root's start tag, up to its end tag.
int read_fields(XML_PARSER& xp, VBOX_CHECKPOINT& c) {
  while (xp.next_tag()) {
    if (xp.item_is_tag) {
      if (!strcmp(xp.item, "/vbox_checkpoint")) return 0;
      if (xp.elem_double("elapsed_time", c.elapsed_time)) continue;
      if (xp.elem_double("cpu_time", c.cpu_time)) continue;
      if (xp.elem_int("webapi_port", c.webapi_port)) continue;
      if (xp.elem_int("remote_desktop_port", c.remote_desktop_port)) continue;
    }
    if (xp.log_unexpected()) {
      wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", log_safe(xp.item).c_str());
    }
  }
  return E_XML_SYNTAX;
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::write() {
  int rc = replace_file_contents(
      kCheckpointFile, format_text("<vbox_checkpoint>\n"
                                   "    <elapsed_time>%f</elapsed_time>\n"
                                   "    <cpu_time>%f</cpu_time>\n"
                                   "    <webapi_port>%d</webapi_port>\n"
                                   "    <remote_desktop_port>%d</remote_desktop_port>\n"
                                   "</vbox_checkpoint>\n",
                                   elapsed_time, cpu_time, webapi_port, remote_desktop_port));
  if (rc) {
    // The job goes on without this checkpoint; the previous one stays whole
    // (it is replaced only by a completely written file), and the log says
    // why the new one is missing.
    const int error_number = errno;
    const std::string tmp = std::string(kCheckpointFile) + ".tmp";
    const char* call = rc == E_FOPEN ? "open" : rc == E_RENAME ? "rename" : "write";
    wrapper_log("Failed to save the checkpoint: %s",
                sys_error_text(call, rc == E_RENAME ? kCheckpointFile : tmp, error_number).c_str());
  }
  int web = announce_port(kWebApiFile, "webapi", webapi_port);
  if (!rc) rc = web;
  int rdp = announce_port(kRemoteDesktopFile, "remote_desktop", remote_desktop_port);
  if (!rc) rc = rdp;
  return rc;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}

int VBOX_CHECKPOINT::parse(const char* path) {
  XML_FILE_READER reader;
  int rc = reader.open(path, "vbox_checkpoint");
  if (rc == E_FOPEN) {
    // No file is the normal first start; anything else is worth a line.
    if (!reader.missing()) wrapper_log("VBOX_CHECKPOINT::parse(): %s", reader.failure().c_str());
    return rc;
  }
  if (rc) return rc;
  rc = read_fields(reader.xp, *this);
  if (long n = reader.xp.unexpected_not_logged()) {
    wrapper_log("VBOX_CHECKPOINT::parse(): %ld more unexpected items not logged", n);
  }
  return rc;
}
