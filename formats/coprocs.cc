/*
 * Fills the coprocessor, PCI and OpenCL records from one shared XML_PARSER, whose position ties
 * the methods together. Each parse is called just behind its start tag and reads through its own
 * end tag, so an outer record can hand over a nested element and carry on after it. COPROCS::parse
 * is the top level: it resets the table, passes each device element to the matching record and
 * collects the results through add. The other parse methods do not clear their record, so it must
 * be fresh or cleared beforehand.
 */
#include "formats/coprocs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"

namespace {

// "a b c": up to max decimal numbers separated by spaces; returns how many.
int parse_int_list(const char* text, int* out, int max) {
  // Only the entries found are written: "0 2 x 3" stores 0 and 2 and returns 2, because reading
  // stops at the first text that is not a number. Numbers beyond max are ignored.
  int n = 0;
  const char* p = text;
  while (n < max) {
    char* end;
    long v = strtol(p, &end, 10);
    if (end == p) break;
    out[n++] = static_cast<int>(v);
    p = end;
  }
  return n;
}

}  // namespace

void PCI_INFO::clear() {
  bus_id = 0;
  device_id = 0;
  domain_id = 0;
}

int PCI_INFO::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/pci_info")) return 0;
    if (xp.elem_int("bus_id", bus_id)) continue;
    if (xp.elem_int("device_id", device_id)) continue;
    if (xp.elem_int("domain_id", domain_id)) continue;
  }
  // The tags ended before "/pci_info"; whatever was read until then stays in the record.
  return E_XML_SYNTAX;
}

// The records hold only numbers, flags and character arrays, for which all
// bits zero is 0, false and the empty text.
void OPENCL_DEVICE_PROP::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// The end tag is a parameter because the same record appears under two element names,
// coproc_opencl for a device and opencl_cpu_info for a CPU platform.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, end_tag)) return 0;
    if (xp.elem_text("name", name, sizeof(name))) continue;
    if (xp.elem_text("vendor", vendor, sizeof(vendor))) continue;
    if (xp.elem_uint64("vendor_id", vendor_id)) continue;
    if (xp.elem_int("available", available)) continue;
    if (xp.elem_uint64("half_fp_config", half_fp_config)) continue;
    if (xp.elem_uint64("single_fp_config", single_fp_config)) continue;
    if (xp.elem_uint64("double_fp_config", double_fp_config)) continue;
    if (xp.elem_int("endian_little", endian_little)) continue;
    if (xp.elem_uint64("execution_capabilities", execution_capabilities)) continue;
    if (xp.elem_text("extensions", extensions, sizeof(extensions))) continue;
    if (xp.elem_uint64("global_mem_size", global_mem_size)) continue;
    if (xp.elem_uint64("local_mem_size", local_mem_size)) continue;
    if (xp.elem_int("max_clock_frequency", max_clock_frequency)) continue;
    if (xp.elem_int("max_compute_units", max_compute_units)) continue;
    if (xp.elem_int("nv_compute_capability_major", nv_compute_capability_major)) continue;
    if (xp.elem_int("nv_compute_capability_minor", nv_compute_capability_minor)) continue;
    if (xp.elem_int("amd_simd_per_compute_unit", amd_simd_per_compute_unit)) continue;
    if (xp.elem_int("amd_simd_width", amd_simd_width)) continue;
    if (xp.elem_int("amd_simd_instruction_width", amd_simd_instruction_width)) continue;
    if (xp.elem_text("opencl_platform_version", opencl_platform_version,
                     sizeof(opencl_platform_version)))
      continue;
    if (xp.elem_text("opencl_device_version", opencl_device_version, sizeof(opencl_device_version)))
      continue;
    if (xp.elem_text("opencl_driver_version", opencl_driver_version, sizeof(opencl_driver_version)))
      continue;
    if (xp.elem_int("device_num", device_num)) continue;
    if (xp.elem_double("peak_flops", peak_flops)) continue;
    if (xp.elem_double("opencl_available_ram", opencl_available_ram)) continue;
    if (xp.elem_int("opencl_device_index", opencl_device_index)) continue;
    if (xp.elem_bool("warn_bad_cuda", warn_bad_cuda)) continue;
  }
  return E_XML_SYNTAX;
}

void OPENCL_CPU_PROP::clear() {
  // A terminator in the first byte is enough to make the text empty; the bytes behind it are left
  // as they are, so the array must be read only as a string.
  platform_vendor[0] = 0;
  opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/opencl_cpu_prop")) return 0;
    if (xp.elem_text("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
    if (!strcmp(xp.item, "opencl_cpu_info")) {
      int rc = opencl_prop.parse(xp, "/opencl_cpu_info");
      // On success the reader stands behind "/opencl_cpu_info", and the loop goes on with the
      // remaining elements of the platform.
      if (rc) return rc;
    }
  }
  return E_XML_SYNTAX;
}

void COPROC::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

int COPROC::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    // The type is checked only here, at the end, so it may come anywhere within the element.
    if (!strcmp(xp.item, "/coproc")) return type[0] ? 0 : E_XML_SYNTAX;
    if (xp.elem_text("type", type, sizeof(type))) continue;
    if (xp.elem_int("count", count)) continue;
    if (xp.elem_bool("non_gpu", non_gpu)) continue;
    if (xp.elem_double("peak_flops", peak_flops)) continue;
    if (xp.elem_double("req_secs", req_secs)) continue;
    if (xp.elem_double("req_instances", req_instances)) continue;
    char buf[256];
    if (xp.elem_text("device_nums", buf, sizeof(buf))) {
      // The count is replaced together with the entries, so a repeated element supersedes the
      // earlier list; entries past the new count are stale.
      ndevice_nums = parse_int_list(buf, device_nums, MAX_COPROC_INSTANCES);
      continue;
    }
  }
  return E_XML_SYNTAX;
}

void COPROCS::clear() {
  // Leaves exactly one entry, which becomes the CPU at index 0. count has to be kept equal to
  // list.size() by hand, here and in add.
  list.assign(1, COPROC());
  bounded_copy(list[0].type, "CPU", sizeof(list[0].type));
  count = 1;
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
}

// The CPU entry uses one of the 8 places, so 7 devices fit and later ones are dropped silently. A
// vendor record passed in is stored as its COPROC part only; its own fields exist just in nvidia,
// ati or intel_gpu.
void COPROCS::add(const COPROC& c) {
  if (count >= MAX_COPROC_TYPES) return;
  list.push_back(c);
  count = static_cast<int>(list.size());
}

int COPROCS::parse(XML_PARSER& xp) {
  clear();
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coprocs")) return 0;
    if (!strcmp(xp.item, "coproc_cuda")) {
      // Cleared for each element, so a second coproc_cuda inherits nothing from the first. Both
      // then get an entry in list, while nvidia holds the last one.
      nvidia.clear();
      if (nvidia.parse(xp)) {
        // A record cut short is wiped, so no half-read values remain, and it gets no entry in
        // list.
        nvidia.clear();
      } else {
        add(nvidia);
      }
      continue;
    }
    if (!strcmp(xp.item, "coproc_ati")) {
      ati.clear();
      if (ati.parse(xp)) {
        ati.clear();
      } else {
        add(ati);
      }
      continue;
    }
    if (!strcmp(xp.item, "coproc_intel_gpu")) {
      intel_gpu.clear();
      if (intel_gpu.parse(xp)) {
        intel_gpu.clear();
      } else {
        add(intel_gpu);
      }
      continue;
    }
    if (!strcmp(xp.item, "coproc")) {
      COPROC c;
      int rc = c.parse(xp);
      if (rc) {
        fprintf(stderr, "failed to parse <coproc>: %d\n", rc);
        // A complete element without a type fails only at its end tag, so the reader is already
        // past it and the next element can be read normally.
        continue;
      }
      add(c);
    }
  }
  return E_XML_SYNTAX;
}
