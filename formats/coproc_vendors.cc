// Readers of the vendor coprocessor records (coproc_cuda, coproc_ati,
// coproc_intel_gpu).
#include <stdlib.h>
#include <string.h>

#include "formats/coprocs.h"
#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"

namespace {

// The elements every vendor record shares; true when one was taken.
// have_opencl and coproc_opencl are handled here too: rc receives the
// result of a coproc_opencl element.
bool read_vendor_common(XML_PARSER& xp, COPROC& c, int& rc) {
  // Set before any return, so a caller may leave its variable uninitialised and look at it after a
  // true result.
  rc = 0;
  if (xp.elem_int("count", c.count)) return true;
  if (xp.elem_double("peak_flops", c.peak_flops)) return true;
  if (xp.elem_bool("have_opencl", c.have_opencl)) return true;
  if (xp.elem_double("available_ram", c.available_ram)) return true;
  if (xp.elem_double("req_secs", c.req_secs)) return true;
  if (xp.elem_double("req_instances", c.req_instances)) return true;
  if (xp.elem_double("estimated_delay", c.estimated_delay)) return true;
  // The nested parse reads up to its own end tag, so elements such as name and peak_flops inside
  // it land in opencl_prop and not in the fields of the same name in the vendor record. True is
  // returned even on failure, because the element was taken; the caller must check rc.
  if (!strcmp(xp.item, "coproc_opencl")) {
    rc = c.opencl_prop.parse(xp, "/coproc_opencl");
    return true;
  }
  return false;
}

// Reads up to three numbers and overwrites all three entries of out, with 0 for those not given:
// "512 256" yields 512, 256, 0. The result is true whenever the element was present, even if it
// held no number.
bool read_triple(XML_PARSER& xp, const char* name, int* out) {
  char buf[256];
  if (!xp.elem_text(name, buf, sizeof(buf))) return false;
  int v[3] = {0, 0, 0};
  char* p = buf;
  for (int& n : v) {
    char* end;
    long x = strtol(p, &end, 10);
    // strtol leaves end at p when it finds no number; stopping here ends the list at its end or at
    // the first other text.
    if (end == p) break;
    n = static_cast<int>(x);
    p = end;
  }
  memcpy(out, v, sizeof(v));
  return true;
}

}  // namespace

void COPROC_NVIDIA::clear() {
  // Wipes the inherited COPROC part along with the fields added here, which works only while every
  // field is plain data; a member such as std::string would be destroyed by it. clear is not
  // virtual and sizeof is that of the static type, so each vendor record needs its own version.
  // The type name has to be set afterwards, or it would be wiped too.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  bounded_copy(type, "NVIDIA", sizeof(type));
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/coproc_cuda")) return 0;
    int rc;
    // The shared elements are tried first. A nonzero rc comes only from a nested coproc_opencl
    // whose end tag was not found, so there is nothing left to go on with.
    if (read_vendor_common(xp, *this, rc)) {
      if (rc) return rc;
      continue;
    }
    if (xp.elem_bool("have_cuda", have_cuda)) continue;
    if (!strcmp(xp.item, "pci_info")) {
      PCI_INFO pci;
      if (pci.parse(xp)) return E_XML_SYNTAX;
      // Entries beyond MAX_COPROC_INSTANCES are still parsed, which moves the reader past them,
      // but are not stored.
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
  // Reached only when the tags run out before the end tag; fields read so far stay set, and the
  // caller decides whether to discard them.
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
    // Maps element names to integer members, so a further integer field takes one more row here
    // and no code.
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
      // Leaves only the search through the table; matched or not, the outer loop then moves on to
      // the next tag.
      if (xp.elem_int(i.name, this->*i.field)) break;
    }
  }
  return E_XML_SYNTAX;
}

void COPROC_INTEL::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  bounded_copy(type, "intel_gpu", sizeof(type));
}

// Does not clear the record first: fields without an element keep their earlier values, so
// COPROCS::parse calls clear before it.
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
