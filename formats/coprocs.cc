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

// The elements every vendor record shares; true when one was taken.
// have_opencl and coproc_opencl are handled here too: rc receives the
// result of a coproc_opencl element.
bool read_vendor_common(XML_PARSER& xp, COPROC& c, int& rc) {
  rc = 0;
  if (xp.elem_int("count", c.count)) return true;
  if (xp.elem_double("peak_flops", c.peak_flops)) return true;
  if (xp.elem_bool("have_opencl", c.have_opencl)) return true;
  if (xp.elem_double("available_ram", c.available_ram)) return true;
  if (xp.elem_double("req_secs", c.req_secs)) return true;
  if (xp.elem_double("req_instances", c.req_instances)) return true;
  if (xp.elem_double("estimated_delay", c.estimated_delay)) return true;
  if (!strcmp(xp.item, "coproc_opencl")) {
    rc = c.opencl_prop.parse(xp, "/coproc_opencl");
    return true;
  }
  return false;
}

bool read_triple(XML_PARSER& xp, const char* name, int* out) {
  char buf[256];
  if (!xp.elem_text(name, buf, sizeof(buf))) return false;
  int v[3] = {0, 0, 0};
  parse_int_list(buf, v, 3);
  memcpy(out, v, sizeof(v));
  return true;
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
  return E_XML_SYNTAX;
}

// The records hold only numbers, flags and character arrays, for which all
// bits zero is 0, false and the empty text.
void OPENCL_DEVICE_PROP::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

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
      if (rc) return rc;
    }
  }
  return E_XML_SYNTAX;
}

void COPROC::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

int COPROC::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coproc")) return type[0] ? 0 : E_XML_SYNTAX;
    if (xp.elem_text("type", type, sizeof(type))) continue;
    if (xp.elem_int("count", count)) continue;
    if (xp.elem_bool("non_gpu", non_gpu)) continue;
    if (xp.elem_double("peak_flops", peak_flops)) continue;
    if (xp.elem_double("req_secs", req_secs)) continue;
    if (xp.elem_double("req_instances", req_instances)) continue;
    char buf[256];
    if (xp.elem_text("device_nums", buf, sizeof(buf))) {
      ndevice_nums = parse_int_list(buf, device_nums, MAX_COPROC_INSTANCES);
      continue;
    }
  }
  return E_XML_SYNTAX;
}

void COPROC_NVIDIA::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  bounded_copy(type, "NVIDIA", sizeof(type));
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coproc_cuda")) return 0;
    int rc;
    if (read_vendor_common(xp, *this, rc)) {
      if (rc) return rc;
      continue;
    }
    if (xp.elem_bool("have_cuda", have_cuda)) continue;
    if (!strcmp(xp.item, "pci_info")) {
      PCI_INFO pci;
      if (pci.parse(xp)) return E_XML_SYNTAX;
      if (npci_infos < MAX_COPROC_INSTANCES) pci_infos[npci_infos++] = pci;
      continue;
    }
    if (xp.elem_int("cudaVersion", cudaVersion)) continue;
    if (xp.elem_int("drvVersion", drvVersion)) continue;
    if (xp.elem_text("name", name, sizeof(name))) continue;
    if (xp.elem_double("totalGlobalMem", totalGlobalMem)) continue;
    if (xp.elem_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
    if (xp.elem_int("regsPerBlock", regsPerBlock)) continue;
    if (xp.elem_int("warpSize", warpSize)) continue;
    if (xp.elem_double("memPitch", memPitch)) continue;
    if (xp.elem_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
    if (read_triple(xp, "maxThreadsDim", maxThreadsDim)) continue;
    if (read_triple(xp, "maxGridSize", maxGridSize)) continue;
    if (xp.elem_int("clockRate", clockRate)) continue;
    if (xp.elem_double("totalConstMem", totalConstMem)) continue;
    if (xp.elem_int("major", major)) continue;
    if (xp.elem_int("minor", minor)) continue;
    if (xp.elem_double("textureAlignment", textureAlignment)) continue;
    if (xp.elem_int("deviceOverlap", deviceOverlap)) continue;
    if (xp.elem_int("multiProcessorCount", multiProcessorCount)) continue;
  }
  return E_XML_SYNTAX;
}

void COPROC_ATI::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  bounded_copy(type, "ATI", sizeof(type));
}

int COPROC_ATI::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coproc_ati")) return 0;
    int rc;
    if (read_vendor_common(xp, *this, rc)) {
      if (rc) return rc;
      continue;
    }
    if (xp.elem_bool("have_cal", have_cal)) continue;
    if (xp.elem_text("name", name, sizeof(name))) continue;
    if (xp.elem_text("CALVersion", CALVersion, sizeof(CALVersion))) continue;
    if (xp.elem_bool("amdrt_detected", amdrt_detected)) continue;
    if (xp.elem_bool("atirt_detected", atirt_detected)) continue;
    static const struct {
      const char* name;
      int COPROC_ATI::*field;
    } ints[] = {
        {"target", &COPROC_ATI::target},
        {"localRAM", &COPROC_ATI::localRAM},
        {"uncachedRemoteRAM", &COPROC_ATI::uncachedRemoteRAM},
        {"cachedRemoteRAM", &COPROC_ATI::cachedRemoteRAM},
        {"engineClock", &COPROC_ATI::engineClock},
        {"memoryClock", &COPROC_ATI::memoryClock},
        {"wavefrontSize", &COPROC_ATI::wavefrontSize},
        {"numberOfSIMD", &COPROC_ATI::numberOfSIMD},
        {"doublePrecision", &COPROC_ATI::doublePrecision},
        {"pitch_alignment", &COPROC_ATI::pitch_alignment},
        {"surface_alignment", &COPROC_ATI::surface_alignment},
        {"maxResource1DWidth", &COPROC_ATI::maxResource1DWidth},
        {"maxResource2DWidth", &COPROC_ATI::maxResource2DWidth},
        {"maxResource2DHeight", &COPROC_ATI::maxResource2DHeight},
    };
    for (const auto& i : ints) {
      if (xp.elem_int(i.name, this->*i.field)) break;
    }
  }
  return E_XML_SYNTAX;
}

void COPROC_INTEL::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  bounded_copy(type, "intel_gpu", sizeof(type));
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coproc_intel_gpu")) return 0;
    int rc;
    if (read_vendor_common(xp, *this, rc)) {
      if (rc) return rc;
      continue;
    }
    if (xp.elem_text("name", name, sizeof(name))) continue;
    if (xp.elem_text("version", version, sizeof(version))) continue;
  }
  return E_XML_SYNTAX;
}

void COPROCS::clear() {
  for (COPROC& c : list) c.clear();
  bounded_copy(list[0].type, "CPU", sizeof(list[0].type));
  count = 1;
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
}

void COPROCS::add(const COPROC& c) {
  if (count < MAX_COPROC_TYPES) list[count++] = c;
}

int COPROCS::parse(XML_PARSER& xp) {
  clear();
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coprocs")) return 0;
    if (!strcmp(xp.item, "coproc_cuda")) {
      nvidia.clear();
      if (nvidia.parse(xp)) {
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
        continue;
      }
      add(c);
    }
  }
  return E_XML_SYNTAX;
}
