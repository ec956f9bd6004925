// graphics_status.xml, the addresses the client shows to the user, and the
// mapped-file segments of graphics programs.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "formats/xml_file_reader.h"
#include "formats/xml_parser.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "runtime/runtime_state.h"

namespace {

// A relative name, so the writer and the reader must run in the same directory to meet at one
// file.
const char* const kGraphicsStatusFile = "graphics_status.xml";

// Only stores the address and marks it pending; send_graphics_addresses delivers it later. A
// second call before delivery replaces the first text. In standalone mode nothing is stored.
void set_address(char* text, SHARED_WORD<bool>& pending, const char* value) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone) return;
  // Text and flag change under one lock, so deliver_address cannot format a half-copied address.
  std::lock_guard<std::mutex> lock(rt.address_mutex);
  bounded_copy(text, value, ADDRESS_BYTES);
  pending = true;
}

// Places one pending address if the slot is free; true when placed.
bool deliver_address(const char* tag, const char* text, SHARED_WORD<bool>& pending) {
  RUNTIME_STATE& rt = runtime_state();
  // A full slot leaves the flag set, so a later call tries again.
  if (!pending || slot_full(rt.segment->graphics_info)) return false;
  char message[SLOT_BYTES];
  {
    // The flag is cleared in the same locked step that copies the text. An address set right after
    // it raises the flag again and goes out with a later call.
    std::lock_guard<std::mutex> lock(rt.address_mutex);
    snprintf(message, sizeof(message), "<%s>%s</%s>", tag, text, tag);
    pending = false;
  }
  return slot_send(rt.segment->graphics_info, message);
}

// The <tavix_status> element of the file, up to its end tag.
bool read_status_element(XML_PARSER& xp, TAVIX_STATUS& status) {
  // Starts just after the opening tag. Unknown elements are skipped, and a flag absent from the
  // file keeps the value the caller gave it.
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/tavix_status")) return true;
    // The status fields are not plain ints (they are read with load() elsewhere), so each value is
    // parsed into a local and then assigned.
    int v = 0;
    if (xp.elem_int("no_heartbeat", v)) {
      status.no_heartbeat = v;
    } else if (xp.elem_int("suspended", v)) {
      status.suspended = v;
    } else if (xp.elem_int("quit_request", v)) {
      status.quit_request = v;
    } else if (xp.elem_int("abort_request", v)) {
      status.abort_request = v;
    } else if (xp.elem_int("network_suspended", v)) {
      status.network_suspended = v;
    }
  }
  // The input ended before the closing tag; the caller turns this into E_XML_SYNTAX.
  return false;
}

}  // namespace

// Rewrites the whole file on each call. Element names must stay in step with
// tavix_read_graphics_status and read_status_element, which look them up by name. Numbers get six
// decimals, so a fraction of 0.25 is written as 0.250000.
int tavix_update_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  FILE* f = open_with_retry(kGraphicsStatusFile, "w");
  if (!f) return E_FOPEN;
  fprintf(f,
          "<graphics_status>\n"
          "    <updated_time>%f</updated_time>\n"
          "    <cpu_time>%f</cpu_time>\n"
          "    <elapsed_time>%f</elapsed_time>\n"
          "    <fraction_done>%f</fraction_done>\n"
          "    <tavix_status>\n"
          "        <no_heartbeat>%d</no_heartbeat>\n"
          "        <suspended>%d</suspended>\n"
          "        <quit_request>%d</quit_request>\n"
          "        <abort_request>%d</abort_request>\n"
          "        <network_suspended>%d</network_suspended>\n"
          "    </tavix_status>\n"
          "</graphics_status>\n",
          now_seconds(), cpu_time, elapsed_time, fraction_done, tavix_status.no_heartbeat.load(),
          tavix_status.suspended.load(), tavix_status.quit_request.load(),
          tavix_status.abort_request.load(), tavix_status.network_suspended.load());
  fclose(f);
  return 0;
}

int tavix_read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                               double& fraction_done, TAVIX_STATUS& status) {
  // Outputs are reset before the file is opened, so a failed open leaves no values from an earlier
  // read. After a syntax error they may hold whatever was parsed up to that point.
  updated_time = cpu_time = elapsed_time = fraction_done = 0;
  status = TAVIX_STATUS();
  XML_FILE_READER reader;
  int rc = reader.open(kGraphicsStatusFile, "graphics_status");
  if (rc) return rc;
  XML_PARSER& xp = reader.xp;
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    // Success requires the closing tag; a file that stops short of it ends in E_XML_SYNTAX, even
    // if all the numbers were read.
    if (!strcmp(xp.item, "/graphics_status")) return 0;
    if (!strcmp(xp.item, "tavix_status")) {
      if (!read_status_element(xp, status)) break;
      continue;
    }
    if (xp.elem_double("updated_time", updated_time)) continue;
    if (xp.elem_double("cpu_time", cpu_time)) continue;
    if (xp.elem_double("elapsed_time", elapsed_time)) continue;
    xp.elem_double("fraction_done", fraction_done);
  }
  return E_XML_SYNTAX;
}

void tavix_set_web_graphics_url(const char* url) {
  RUNTIME_STATE& rt = runtime_state();
  set_address(rt.web_graphics_url, rt.web_graphics_url_pending, url);
}

void tavix_set_remote_desktop_addr(const char* addr) {
  RUNTIME_STATE& rt = runtime_state();
  set_address(rt.remote_desktop_addr, rt.remote_desktop_addr_pending, addr);
}

void send_graphics_addresses() {
  RUNTIME_STATE& rt = runtime_state();
  // Without a segment the pending flags stay set, so addresses stored early are kept until there
  // is one.
  if (!rt.segment) return;
  // Both addresses travel through the same slot, which holds one message. When both are pending,
  // the web address goes first and the desktop address normally waits for a later call, after the
  // client has emptied the slot.
  deliver_address("web_graphics_url", rt.web_graphics_url, rt.web_graphics_url_pending);
  deliver_address("remote_desktop_addr", rt.remote_desktop_addr, rt.remote_desktop_addr_pending);
}

void graphics_segment_name(const char* name, char* out) {
  // Name "demo" in slot 3 gives tavix_demo_3. Maker and attacher both build the path here, so they
  // agree as long as name and slot number match. The out buffer must hold
  // GRAPHICS_SEGMENT_NAME_BYTES; a longer result is cut.
  snprintf(out, GRAPHICS_SEGMENT_NAME_BYTES, "tavix_%s_%d", name, runtime_state().init_data.slot);
}

char* attach_graphics_segment(const char* name) {
  char path[GRAPHICS_SEGMENT_NAME_BYTES];
  graphics_segment_name(name, path);
  char* base = nullptr;
  // The mapped length is not passed on, so a caller that wants to release the mapping must know
  // its size.
  if (attach_mapped_file(path, base) != 0) return nullptr;
  return base;
}

char* make_graphics_segment(const char* name, int size) {
  char path[GRAPHICS_SEGMENT_NAME_BYTES];
  graphics_segment_name(name, path);
  char* base = nullptr;
  // The sign is checked before the cast, since -1 would otherwise become a request for 4294967295
  // bytes.
  if (size <= 0 || make_mapped_file(path, static_cast<unsigned>(size), base) != 0) return nullptr;
  // chmod ignores the umask, so the group can get read and write access whatever mode the file was
  // created with.
  chmod(path, 0660);
  return base;
}
