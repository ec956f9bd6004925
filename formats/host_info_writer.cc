#include <inttypes.h>
#include <string.h>

#include "formats/record_writers.h"

namespace {

void text(FILE* f, const char* name, const char* value) {
  fprintf(f, "    <%s>%s</%s>\n", name, xml_escape(value).c_str(), name);
}
void number(FILE* f, const char* name, double value) {
  fprintf(f, "    <%s>%f</%s>\n", name, value, name);
}
void integer(FILE* f, const char* name, int value) {
  fprintf(f, "    <%s>%d</%s>\n", name, value, name);
}
void u64(FILE* f, const char* name, uint64_t value) {
  fprintf(f, "    <%s>%" PRIu64 "</%s>\n", name, value, name);
}

// The elements every vendor record shares.
void vendor_common(FILE* f, const COPROC& c) {
  integer(f, "count", c.count);
  number(f, "peak_flops", c.peak_flops);
  integer(f, "have_opencl", c.have_opencl);
  number(f, "available_ram", c.available_ram);
  number(f, "req_secs", c.req_secs);
  number(f, "req_instances", c.req_instances);
  number(f, "estimated_delay", c.estimated_delay);
  write_opencl_device_prop(f, c.opencl_prop, "coproc_opencl");
}

void triple(FILE* f, const char* name, const int* v) {
  fprintf(f, "    <%s>%d %d %d</%s>\n", name, v[0], v[1], v[2], name);
}

void write_nvidia(FILE* f, const COPROC_NVIDIA& c) {
  fputs("<coproc_cuda>\n", f);
  vendor_common(f, c);
  integer(f, "have_cuda", c.have_cuda);
  for (int i = 0; i < c.npci_infos; i++) {
    fprintf(f,
            "    <pci_info>\n        <bus_id>%d</bus_id>\n"
            "        <device_id>%d</device_id>\n"
            "        <domain_id>%d</domain_id>\n    </pci_info>\n",
            c.pci_infos[i].bus_id, c.pci_infos[i].device_id, c.pci_infos[i].domain_id);
  }
  integer(f, "cudaVersion", c.cudaVersion);
  integer(f, "drvVersion", c.drvVersion);
  text(f, "name", c.name);
  number(f, "totalGlobalMem", c.totalGlobalMem);
  number(f, "sharedMemPerBlock", c.sharedMemPerBlock);
  integer(f, "regsPerBlock", c.regsPerBlock);
  integer(f, "warpSize", c.warpSize);
  number(f, "memPitch", c.memPitch);
  integer(f, "maxThreadsPerBlock", c.maxThreadsPerBlock);
  triple(f, "maxThreadsDim", c.maxThreadsDim);
  triple(f, "maxGridSize", c.maxGridSize);
  integer(f, "clockRate", c.clockRate);
  number(f, "totalConstMem", c.totalConstMem);
  integer(f, "major", c.major);
  integer(f, "minor", c.minor);
  number(f, "textureAlignment", c.textureAlignment);
  integer(f, "deviceOverlap", c.deviceOverlap);
  integer(f, "multiProcessorCount", c.multiProcessorCount);
  fputs("</coproc_cuda>\n", f);
}

void write_ati(FILE* f, const COPROC_ATI& c) {
  fputs("<coproc_ati>\n", f);
  vendor_common(f, c);
  integer(f, "have_cal", c.have_cal);
  text(f, "name", c.name);
  text(f, "CALVersion", c.CALVersion);
  integer(f, "amdrt_detected", c.amdrt_detected);
  integer(f, "atirt_detected", c.atirt_detected);
  integer(f, "target", c.target);
  integer(f, "localRAM", c.localRAM);
  integer(f, "uncachedRemoteRAM", c.uncachedRemoteRAM);
  integer(f, "cachedRemoteRAM", c.cachedRemoteRAM);
  integer(f, "engineClock", c.engineClock);
  integer(f, "memoryClock", c.memoryClock);
  integer(f, "wavefrontSize", c.wavefrontSize);
  integer(f, "numberOfSIMD", c.numberOfSIMD);
  integer(f, "doublePrecision", c.doublePrecision);
  integer(f, "pitch_alignment", c.pitch_alignment);
  integer(f, "surface_alignment", c.surface_alignment);
  integer(f, "maxResource1DWidth", c.maxResource1DWidth);
  integer(f, "maxResource2DWidth", c.maxResource2DWidth);
  integer(f, "maxResource2DHeight", c.maxResource2DHeight);
  fputs("</coproc_ati>\n", f);
}

void write_intel(FILE* f, const COPROC_INTEL& c) {
  fputs("<coproc_intel_gpu>\n", f);
  vendor_common(f, c);
  text(f, "name", c.name);
  text(f, "version", c.version);
  fputs("</coproc_intel_gpu>\n", f);
}

void write_generic(FILE* f, const COPROC& c) {
  fputs("<coproc>\n", f);
  text(f, "type", c.type);
  integer(f, "count", c.count);
  integer(f, "non_gpu", c.non_gpu);
  number(f, "peak_flops", c.peak_flops);
  number(f, "req_secs", c.req_secs);
  number(f, "req_instances", c.req_instances);
  if (c.ndevice_nums > 0) {
    fputs("    <device_nums>", f);
    for (int i = 0; i < c.ndevice_nums; i++) {
      fprintf(f, i ? " %d" : "%d", c.device_nums[i]);
    }
    fputs("</device_nums>\n", f);
  }
  fputs("</coproc>\n", f);
}

}  // namespace

void write_opencl_device_prop(FILE* f, const OPENCL_DEVICE_PROP& p, const char* element) {
  fprintf(f, "<%s>\n", element);
  text(f, "name", p.name);
  text(f, "vendor", p.vendor);
  u64(f, "vendor_id", p.vendor_id);
  integer(f, "available", p.available);
  u64(f, "half_fp_config", p.half_fp_config);
  u64(f, "single_fp_config", p.single_fp_config);
  u64(f, "double_fp_config", p.double_fp_config);
  integer(f, "endian_little", p.endian_little);
  u64(f, "execution_capabilities", p.execution_capabilities);
  text(f, "extensions", p.extensions);
  u64(f, "global_mem_size", p.global_mem_size);
  u64(f, "local_mem_size", p.local_mem_size);
  integer(f, "max_clock_frequency", p.max_clock_frequency);
  integer(f, "max_compute_units", p.max_compute_units);
  integer(f, "nv_compute_capability_major", p.nv_compute_capability_major);
  integer(f, "nv_compute_capability_minor", p.nv_compute_capability_minor);
  integer(f, "amd_simd_per_compute_unit", p.amd_simd_per_compute_unit);
  integer(f, "amd_simd_width", p.amd_simd_width);
  integer(f, "amd_simd_instruction_width", p.amd_simd_instruction_width);
  text(f, "opencl_platform_version", p.opencl_platform_version);
  text(f, "opencl_device_version", p.opencl_device_version);
  text(f, "opencl_driver_version", p.opencl_driver_version);
  integer(f, "device_num", p.device_num);
  number(f, "peak_flops", p.peak_flops);
  number(f, "opencl_available_ram", p.opencl_available_ram);
  integer(f, "opencl_device_index", p.opencl_device_index);
  integer(f, "warn_bad_cuda", p.warn_bad_cuda);
  fprintf(f, "</%s>\n", element);
}

void write_coprocs(FILE* f, const COPROCS& c) {
  fputs("<coprocs>\n", f);
  // list[0] is the CPU, which the reader puts back by itself; the vendor
  // entries are written from their full records, in list order.
  for (int i = 1; i < c.count; i++) {
    const char* type = c.list[i].type;
    if (!strcmp(type, c.nvidia.type)) {
      write_nvidia(f, c.nvidia);
    } else if (!strcmp(type, c.ati.type)) {
      write_ati(f, c.ati);
    } else if (!strcmp(type, c.intel_gpu.type)) {
      write_intel(f, c.intel_gpu);
    } else {
      write_generic(f, c.list[i]);
    }
  }
  fputs("</coprocs>\n", f);
}

void write_host_info(FILE* f, const HOST_INFO& h) {
  fputs("<host_info>\n", f);
  integer(f, "timezone", h.timezone);
  text(f, "domain_name", h.domain_name);
  text(f, "ip_addr", h.ip_addr);
  text(f, "host_cpid", h.host_cpid);
  integer(f, "p_ncpus", h.p_ncpus);
  text(f, "p_vendor", h.p_vendor);
  text(f, "p_model", h.p_model);
  text(f, "p_features", h.p_features);
  number(f, "p_fpops", h.p_fpops);
  number(f, "p_iops", h.p_iops);
  number(f, "p_membw", h.p_membw);
  number(f, "p_calculated", h.p_calculated);
  integer(f, "p_vm_extensions_disabled", h.p_vm_extensions_disabled);
  number(f, "m_nbytes", h.m_nbytes);
  number(f, "m_cache", h.m_cache);
  number(f, "m_swap", h.m_swap);
  number(f, "d_total", h.d_total);
  number(f, "d_free", h.d_free);
  text(f, "os_name", h.os_name);
  text(f, "os_version", h.os_version);
  text(f, "virtualbox_version", h.virtualbox_version);
  write_coprocs(f, h.coprocs);
  for (int i = 0; i < h.num_opencl_cpu_platforms; i++) {
    const OPENCL_CPU_PROP& p = h.opencl_cpu_props[i];
    fputs("<opencl_cpu_prop>\n", f);
    text(f, "platform_vendor", p.platform_vendor);
    write_opencl_device_prop(f, p.opencl_prop, "opencl_cpu_info");
    fputs("</opencl_cpu_prop>\n", f);
  }
  fputs("</host_info>\n", f);
}
