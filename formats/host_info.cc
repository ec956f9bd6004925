/*
 * Reads the host_info element into a HOST_INFO, tag by tag, until its end tag. Each tag is tried
 * against the known names in turn; coprocessors and OpenCL CPU entries are handed to their own
 * parsers, which read on from the same XML_PARSER. The object is not reset by parse, so a reused
 * one needs clear first, or fields absent from the input keep their earlier values.
 */
#include "formats/host_info.h"

#include <ctype.h>
#include <string.h>

#include "formats/xml_parser.h"
#include "lib/error_codes.h"

namespace {

// Benchmarks are magnitudes; a client that wrote a negative one meant its
// absolute value.
bool read_benchmark(XML_PARSER& xp, const char* name, double& value) {
  if (!xp.elem_double(name, value)) return false;
  if (value < 0) value = -value;
  return true;
}

}  // namespace

void HOST_INFO::clear() {
  timezone = 0;
  domain_name[0] = 0;
  ip_addr[0] = 0;
  host_cpid[0] = 0;
  p_ncpus = 0;
  p_vendor[0] = 0;
  p_model[0] = 0;
  p_features[0] = 0;
  p_fpops = 0;
  p_iops = 0;
  p_membw = 0;
  p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = 0;
  m_cache = 0;
  m_swap = 0;
  d_total = 0;
  d_free = 0;
  os_name[0] = 0;
  os_version[0] = 0;
  virtualbox_version[0] = 0;
  coprocs.clear();
  // Reset together with the vector below, because parse uses this count to size it.
  num_opencl_cpu_platforms = 0;
  opencl_cpu_props.clear();
}

int HOST_INFO::parse(XML_PARSER& xp, bool identity_only) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/host_info")) return 0;
    if (read_benchmark(xp, "p_fpops", p_fpops)) continue;
    if (read_benchmark(xp, "p_iops", p_iops)) continue;
    if (read_benchmark(xp, "p_membw", p_membw)) continue;
    if (xp.elem_double("p_calculated", p_calculated)) continue;
    if (xp.elem_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (xp.elem_text("host_cpid", host_cpid, sizeof(host_cpid))) continue;
    // Splits the list in two: fields tested above are read in both modes, those below in full mode
    // alone. Moving a line across it changes what identity_only yields.
    if (identity_only) continue;

    if (xp.elem_int("timezone", timezone)) continue;
    if (xp.elem_text("domain_name", domain_name, sizeof(domain_name))) continue;
    if (xp.elem_text("ip_addr", ip_addr, sizeof(ip_addr))) continue;
    if (xp.elem_int("p_ncpus", p_ncpus)) continue;
    if (xp.elem_text("p_vendor", p_vendor, sizeof(p_vendor))) continue;
    if (xp.elem_text("p_model", p_model, sizeof(p_model))) continue;
    if (xp.elem_text("p_features", p_features, sizeof(p_features))) {
      // The cast to unsigned char matters because tolower is undefined for negative values other
      // than EOF, which a plain char can hold for non-ASCII bytes.
      for (char* c = p_features; *c; c++) {
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
      }
      continue;
    }
    if (xp.elem_double("m_nbytes", m_nbytes)) continue;
    if (xp.elem_double("m_cache", m_cache)) continue;
    if (xp.elem_double("m_swap", m_swap)) continue;
    if (xp.elem_double("d_total", d_total)) continue;
    if (xp.elem_double("d_free", d_free)) continue;
    if (xp.elem_text("os_name", os_name, sizeof(os_name))) continue;
    if (xp.elem_text("os_version", os_version, sizeof(os_version))) continue;
    if (xp.elem_text("virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
      continue;
    if (!strcmp(xp.item, "coprocs")) {
      coprocs.parse(xp);
      continue;
    }
    if (!strcmp(xp.item, "opencl_cpu_prop")) {
      if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
        // Grows by one and parses in place. On failure the new entry is removed and the count
        // stays, so the count equals the vector's size after each element.
        opencl_cpu_props.resize(num_opencl_cpu_platforms + 1);
        if (!opencl_cpu_props.back().parse(xp)) {
          num_opencl_cpu_platforms++;
        } else {
          opencl_cpu_props.pop_back();
        }
      } else {
        // Passes over the whole surplus element, so its inner tags are not tried as fields of the
        // host.
        xp.skip_element(xp.item, false, "HOST_INFO::parse");
      }
      continue;
    }
  }
  // The end tag never came; fields read so far remain set.
  return E_XML_SYNTAX;
}
