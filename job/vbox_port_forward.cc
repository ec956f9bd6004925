/*
 * Reads one port-forwarding element into a rule, and turns a rule that covers several ports into
 * single-port rules. Parsing keeps the numbers as written; the range is tested at expansion, so a
 * parsed rule may still hold a negative or too large port. Expansion appends to the caller's
 * vector, and the cap counts what that vector already holds.
 */
#include "job/vbox_port_forward.h"

#include <string.h>

#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"

namespace {
constexpr int kMaxPort = 65535;
}  // namespace

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (xp.item_is_tag && !strcmp(xp.item, "/port_forward")) {
      // Judged only at the end tag, so the child elements may come in any order. A port written as
      // 0 counts as unspecified.
      if (!host_port) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return E_XML_SYNTAX;
      }
      if (!guest_port) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return E_XML_SYNTAX;
      }
      return 0;
    }
    if (xp.item_is_tag) {
      if (xp.elem_bool("is_remote", is_remote)) continue;
      if (xp.elem_int("host_port", host_port)) continue;
      if (xp.elem_int("guest_port", guest_port)) continue;
      if (xp.elem_int("nports", nports)) continue;
    }
    if (xp.log_unexpected()) {
      wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", log_safe(xp.item).c_str());
    }
  }
  return E_XML_SYNTAX;
}

bool port_forward_in_range(const VBOX_PORT_FORWARD& pf) {
  return pf.host_port >= 0 && pf.host_port <= kMaxPort && pf.guest_port >= 0 &&
         pf.guest_port <= kMaxPort;
}

bool expand_port_forward(const VBOX_PORT_FORWARD& pf, std::vector<VBOX_PORT_FORWARD>& out) {
  if (pf.nports < 0 || !port_forward_in_range(pf)) return false;
  if (out.size() >= MAX_PORT_FORWARDS) return true;
  if (pf.nports == 0) {
    out.push_back(pf);
    return false;
  }
  VBOX_PORT_FORWARD rule = pf;
  rule.nports = 0;
  // A range never runs past the last TCP port: counting on would overflow
  // the port numbers.
  for (int i = 0; i < pf.nports; i++) {
    if (out.size() >= MAX_PORT_FORWARDS) return true;
    out.push_back(rule);
    // Tested after the push, so port 65535 itself is still used: from 65534 and 100 the loop adds
    // 65534/100 and 65535/101, then stops whatever nports says.
    if (rule.host_port >= kMaxPort || rule.guest_port >= kMaxPort) break;
    rule.host_port++;
    rule.guest_port++;
  }
  return false;
}
