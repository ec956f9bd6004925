/*
 * Writes the hardware part of init_data.xml: the host's own figures, its coprocessors and its
 * OpenCL CPU devices. write_host_info emits the flat fields first and then calls write_coprocs,
 * which picks a writer for each list entry by comparing type strings. The three vendor writers
 * share a common block, and both that block and the CPU loop go through write_opencl_device_prop.
 * The functions append to the caller's stream in a fixed order, keep no state and return nothing,
 * so it is up to the caller to check the stream for errors.
 */
#include <string.h>

#include "formats/record_writers.h"

namespace {

// The elements every vendor record shares.
void vendor_common(FILE* f, const COPROC& c) {
  put_int(f, "count", c.count);
  put_number(f, "peak_flops", c.peak_flops);
  put_int(f, "have_opencl", c.have_opencl);
  put_number(f, "available_ram", c.available_ram);
  put_number(f, "req_secs", c.req_secs);
  put_number(f, "req_instances", c.req_instances);
  put_number(f, "estimated_delay", c.estimated_delay);
  // Written whatever have_opencl says, so each vendor record has this block.
  write_opencl_device_prop(f, c.opencl_prop, "coproc_opencl");
}

// Puts three numbers into one element, separated by single spaces: 512, 256 and 64 come out as
// "512 256 64". v must point to at least three ints, and name is used unescaped in both tags.
void triple(FILE* f, const char* name, const int* v) {
  fprintf(f, "    <%s>%d %d %d</%s>\n", name, v[0], v[1], v[2], name);
}

// Adds the vendor's own fields after the shared block. A field common to the vendors belongs in
// vendor_common instead, which sees c through its COPROC base.
void write_nvidia(FILE* f, const COPROC_NVIDIA& c) {
  fputs("<coproc_cuda>\n", f);
  vendor_common(f, c);
  put_int(f, "have_cuda", c.have_cuda);
  // npci_infos bounds the loop, so pci_infos must hold at least that many filled entries; with 0
  // no pci_info element is written.
  for (int i = 0; i < c.npci_infos; i++) {
    fprintf(f,
            "    <pci_info>\n        <bus_id>%d</bus_id>\n"
            "        <device_id>%d</device_id>\n"
            "        <domain_id>%d</domain_id>\n    </pci_info>\n",
            c.pci_infos[i].bus_id, c.pci_infos[i].device_id, c.pci_infos[i].domain_id);
  }
  put_int(f, "cudaVersion", c.cudaVersion);
  put_int(f, "drvVersion", c.drvVersion);
  put_text(f, "name", c.name);
  put_number(f, "totalGlobalMem", c.totalGlobalMem);
  put_number(f, "sharedMemPerBlock", c.sharedMemPerBlock);
  put_int(f, "regsPerBlock", c.regsPerBlock);
  put_int(f, "warpSize", c.warpSize);
  put_number(f, "memPitch", c.memPitch);
  put_int(f, "maxThreadsPerBlock", c.maxThreadsPerBlock);
  triple(f, "maxThreadsDim", c.maxThreadsDim);
  triple(f, "maxGridSize", c.maxGridSize);
  put_int(f, "clockRate", c.clockRate);
  put_number(f, "totalConstMem", c.totalConstMem);
  put_int(f, "major", c.major);
  put_int(f, "minor", c.minor);
  put_number(f, "textureAlignment", c.textureAlignment);
  put_int(f, "deviceOverlap", c.deviceOverlap);
  put_int(f, "multiProcessorCount", c.multiProcessorCount);
  fputs("</coproc_cuda>\n", f);
}

// Same frame as write_nvidia. The outer tag alone tells the vendor, because type is not written
// for vendor records.
void write_ati(FILE* f, const COPROC_ATI& c) {
  fputs("<coproc_ati>\n", f);
  vendor_common(f, c);
  put_int(f, "have_cal", c.have_cal);
  put_text(f, "name", c.name);
  put_text(f, "CALVersion", c.CALVersion);
  put_int(f, "amdrt_detected", c.amdrt_detected);
  put_int(f, "atirt_detected", c.atirt_detected);
  put_int(f, "target", c.target);
  put_int(f, "localRAM", c.localRAM);
  put_int(f, "uncachedRemoteRAM", c.uncachedRemoteRAM);
  put_int(f, "cachedRemoteRAM", c.cachedRemoteRAM);
  put_int(f, "engineClock", c.engineClock);
  put_int(f, "memoryClock", c.memoryClock);
  put_int(f, "wavefrontSize", c.wavefrontSize);
  put_int(f, "numberOfSIMD", c.numberOfSIMD);
  put_int(f, "doublePrecision", c.doublePrecision);
  put_int(f, "pitch_alignment", c.pitch_alignment);
  put_int(f, "surface_alignment", c.surface_alignment);
  put_int(f, "maxResource1DWidth", c.maxResource1DWidth);
  put_int(f, "maxResource2DWidth", c.maxResource2DWidth);
  put_int(f, "maxResource2DHeight", c.maxResource2DHeight);
  fputs("</coproc_ati>\n", f);
}

void write_intel(FILE* f, const COPROC_INTEL& c) {
  fputs("<coproc_intel_gpu>\n", f);
  vendor_common(f, c);
  put_text(f, "name", c.name);
  put_text(f, "version", c.version);
  fputs("</coproc_intel_gpu>\n", f);
}

// Writes an entry that matches no vendor record. Here type is written, since the outer tag is the
// same for each such entry. available_ram, estimated_delay and the OpenCL properties are left out,
// so values in them do not reach the file.
void write_generic(FILE* f, const COPROC& c) {
  fputs("<coproc>\n", f);
  put_text(f, "type", c.type);
  put_int(f, "count", c.count);
  put_int(f, "non_gpu", c.non_gpu);
  put_number(f, "peak_flops", c.peak_flops);
  put_number(f, "req_secs", c.req_secs);
  put_number(f, "req_instances", c.req_instances);
  // With no device numbers the element is left out rather than written empty.
  if (c.ndevice_nums > 0) {
    fputs("    <device_nums>", f);
    for (int i = 0; i < c.ndevice_nums; i++) {
      // Only the numbers after the first get a leading space, so 4, 5 and 6 give "4 5 6" with no
      // blank at either end.
      fprintf(f, i ? " %d" : "%d", c.device_nums[i]);
    }
    fputs("</device_nums>\n", f);
  }
  fputs("</coproc>\n", f);
}

}  // namespace

// Serves GPU and CPU records alike. The caller chooses the outer tag, "coproc_opencl" or
// "opencl_cpu_info" in this file, and it must be a plain tag name because it is written unescaped.
void write_opencl_device_prop(FILE* f, const OPENCL_DEVICE_PROP& p, const char* element) {
  fprintf(f, "<%s>\n", element);
  put_text(f, "name", p.name);
  put_text(f, "vendor", p.vendor);
  put_u64(f, "vendor_id", p.vendor_id);
  put_int(f, "available", p.available);
  put_u64(f, "half_fp_config", p.half_fp_config);
  put_u64(f, "single_fp_config", p.single_fp_config);
  put_u64(f, "double_fp_config", p.double_fp_config);
  put_int(f, "endian_little", p.endian_little);
  put_u64(f, "execution_capabilities", p.execution_capabilities);
  put_text(f, "extensions", p.extensions);
  // Memory sizes can exceed 32 bits, for instance 8589934592 for 8 GiB.
  put_u64(f, "global_mem_size", p.global_mem_size);
  put_u64(f, "local_mem_size", p.local_mem_size);
  put_int(f, "max_clock_frequency", p.max_clock_frequency);
  put_int(f, "max_compute_units", p.max_compute_units);
  put_int(f, "nv_compute_capability_major", p.nv_compute_capability_major);
  put_int(f, "nv_compute_capability_minor", p.nv_compute_capability_minor);
  put_int(f, "amd_simd_per_compute_unit", p.amd_simd_per_compute_unit);
  put_int(f, "amd_simd_width", p.amd_simd_width);
  put_int(f, "amd_simd_instruction_width", p.amd_simd_instruction_width);
  put_text(f, "opencl_platform_version", p.opencl_platform_version);
  put_text(f, "opencl_device_version", p.opencl_device_version);
  put_text(f, "opencl_driver_version", p.opencl_driver_version);
  put_int(f, "device_num", p.device_num);
  put_number(f, "peak_flops", p.peak_flops);
  put_number(f, "opencl_available_ram", p.opencl_available_ram);
  put_int(f, "opencl_device_index", p.opencl_device_index);
  put_int(f, "warn_bad_cuda", p.warn_bad_cuda);
  fprintf(f, "</%s>\n", element);
}

void write_coprocs(FILE* f, const COPROCS& c) {
  fputs("<coprocs>\n", f);
  // list[0] is the CPU, which the reader puts back by itself; the vendor
  // entries are written from their full records, in list order.
  for (int i = 1; i < c.count; i++) {
    const char* type = c.list[i].type;
    // For a vendor, the list entry only decides which writer runs and where the record lands in
    // the output. Figures changed in c.list[i] alone are not written; they have to be in c.nvidia,
    // c.ati or c.intel_gpu.
    if (!strcmp(type, c.nvidia.type)) {
      write_nvidia(f, c.nvidia);
    } else if (!strcmp(type, c.ati.type)) {
      write_ati(f, c.ati);
    } else if (!strcmp(type, c.intel_gpu.type)) {
      write_intel(f, c.intel_gpu);
    } else {
      // There is no fuller record for these, so the list entry itself is the source.
      write_generic(f, c.list[i]);
    }
  }
  fputs("</coprocs>\n", f);
}

void write_host_info(FILE* f, const HOST_INFO& h) {
  fputs("<host_info>\n", f);
  put_int(f, "timezone", h.timezone);
  put_text(f, "domain_name", h.domain_name);
  put_text(f, "ip_addr", h.ip_addr);
  put_text(f, "host_cpid", h.host_cpid);
  put_int(f, "p_ncpus", h.p_ncpus);
  put_text(f, "p_vendor", h.p_vendor);
  put_text(f, "p_model", h.p_model);
  put_text(f, "p_features", h.p_features);
  put_number(f, "p_fpops", h.p_fpops);
  put_number(f, "p_iops", h.p_iops);
  put_number(f, "p_membw", h.p_membw);
  put_number(f, "p_calculated", h.p_calculated);
  put_int(f, "p_vm_extensions_disabled", h.p_vm_extensions_disabled);
  put_number(f, "m_nbytes", h.m_nbytes);
  put_number(f, "m_cache", h.m_cache);
  put_number(f, "m_swap", h.m_swap);
  put_number(f, "d_total", h.d_total);
  put_number(f, "d_free", h.d_free);
  put_text(f, "os_name", h.os_name);
  put_text(f, "os_version", h.os_version);
  put_text(f, "virtualbox_version", h.virtualbox_version);
  write_coprocs(f, h.coprocs);
  // The count, not the container's size, bounds the loop, so opencl_cpu_props must have at least
  // num_opencl_cpu_platforms elements.
  for (int i = 0; i < h.num_opencl_cpu_platforms; i++) {
    const OPENCL_CPU_PROP& p = h.opencl_cpu_props[i];
    fputs("<opencl_cpu_prop>\n", f);
    put_text(f, "platform_vendor", p.platform_vendor);
    write_opencl_device_prop(f, p.opencl_prop, "opencl_cpu_info");
    fputs("</opencl_cpu_prop>\n", f);
  }
  fputs("</host_info>\n", f);
}
