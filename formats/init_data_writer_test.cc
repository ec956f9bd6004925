/*
 * Checks that a record written by write_init_data_file comes back the same from
 * parse_init_data_file, that copying and clearing a record reach its fields, and that the text has
 * the expected layout. The fill() overloads build a record of largely distinct values, taking
 * running numbers from one shared Filler. The expect_equal() overloads then compare two records
 * through the EQ, DEQ and SEQ macros. A field added to the record needs a line in both sets: if
 * fill() leaves it at its default, a writer that forgets it goes unnoticed.
 */
#include "formats/init_data_writer.h"

#include <gtest/gtest.h>

#include "formats/xml_parser_test_util.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "lib/str_util.h"

namespace {

using lib_test::read_file;
using lib_test::ScopedSlot;

// The macros read variables named a and b from the scope they are used in, so each comparing
// function must give its operands those names. #f puts the field's source text into the failure
// message; inside a loop that prints "device_nums[k]" as spelled, not the value of k.
#define EQ(f) EXPECT_EQ(a.f, b.f) << #f
// Allows a difference of up to 4 units in the last place, where EQ demands exact equality.
#define DEQ(f) EXPECT_DOUBLE_EQ(a.f, b.f) << #f
// Compares the characters; EQ on two char arrays would compare their addresses.
#define SEQ(f) EXPECT_STREQ(a.f, b.f) << #f

// Distinct, non-default values, exactly representable in "%f".
struct Filler {
  // Starts at 1, so that no running number equals a zero default.
  int n = 1;
  int i() { return n++; }
  // A quarter is exact both in binary and in six decimals: 20.25 is printed as 20.250000 and read
  // back without loss.
  double d() { return n++ + 0.25; }
  // With n at 12 and extra " A&B" the text is "s12 A&B", and n moves on to 13. size must be the
  // size of the array behind buf, which is why callers pass sizeof of the field itself.
  void s(char* buf, size_t size, const char* extra = "") {
    bounded_copy(buf, ("s" + std::to_string(n++) + extra).c_str(), size);
  }
};

void fill(OPENCL_DEVICE_PROP& p, Filler& v) {
  // The extra characters need escaping, so the nested block is tested for that as well as the
  // top-level texts.
  v.s(p.name, sizeof(p.name), " <gpu> & co");
  v.s(p.vendor, sizeof(p.vendor));
  // This is 18446744073709551600, which is beyond the signed 64-bit range and needs the full
  // unsigned width to survive.
  p.vendor_id = 0xFFFFFFFFFFFFFFF0ull;
  p.available = v.i();
  p.half_fp_config = v.i();
  p.single_fp_config = v.i();
  p.double_fp_config = v.i();
  p.endian_little = v.i();
  p.execution_capabilities = v.i();
  v.s(p.extensions, sizeof(p.extensions));
  // Two to the power of 33, more than a 32-bit integer can hold.
  p.global_mem_size = 8589934592ull;
  p.local_mem_size = v.i();
  p.max_clock_frequency = v.i();
  p.max_compute_units = v.i();
  p.nv_compute_capability_major = v.i();
  p.nv_compute_capability_minor = v.i();
  p.amd_simd_per_compute_unit = v.i();
  p.amd_simd_width = v.i();
  p.amd_simd_instruction_width = v.i();
  v.s(p.opencl_platform_version, sizeof(p.opencl_platform_version));
  v.s(p.opencl_device_version, sizeof(p.opencl_device_version));
  v.s(p.opencl_driver_version, sizeof(p.opencl_driver_version));
  p.device_num = v.i();
  p.peak_flops = v.d();
  p.opencl_available_ram = v.d();
  p.opencl_device_index = v.i();
  p.warn_bad_cuda = true;
}

// Sets the fields that vendor_common writes, through the base part of whichever vendor record is
// passed. type is left alone, because write_coprocs selects the vendor writer by it.
void fill_vendor(COPROC& c, Filler& v) {
  c.count = v.i();
  c.peak_flops = v.d();
  c.have_opencl = true;
  c.available_ram = v.d();
  c.req_secs = v.d();
  c.req_instances = v.d();
  c.estimated_delay = v.d();
  fill(c.opencl_prop, v);
}

void fill(COPROCS& cp, Filler& v) {
  // Only fields that write_generic puts out are set. A value in available_ram, for example, would
  // be missing from the file and then fail the comparison of the list entries.
  COPROC generic;
  v.s(generic.type, sizeof(generic.type));
  generic.count = v.i();
  generic.non_gpu = true;
  generic.peak_flops = v.d();
  generic.req_secs = v.d();
  generic.req_instances = v.d();
  // Three numbers cover both the first one, written without a space, and the later ones, written
  // with it.
  generic.ndevice_nums = 3;
  for (int k = 0; k < 3; k++) generic.device_nums[k] = v.i();

  COPROC_NVIDIA& nv = cp.nvidia;
  fill_vendor(nv, v);
  nv.have_cuda = true;
  nv.npci_infos = 2;
  // The six ids get different numbers, so swapped ids and swapped devices both show up.
  for (int k = 0; k < 2; k++) {
    nv.pci_infos[k].bus_id = v.i();
    nv.pci_infos[k].device_id = v.i();
    nv.pci_infos[k].domain_id = v.i();
  }
  nv.cudaVersion = v.i();
  nv.drvVersion = v.i();
  v.s(nv.name, sizeof(nv.name));
  nv.totalGlobalMem = v.d();
  nv.sharedMemPerBlock = v.d();
  nv.regsPerBlock = v.i();
  nv.warpSize = v.i();
  nv.memPitch = v.d();
  nv.maxThreadsPerBlock = v.i();
  // Each position has its own number, so a change of order within the triple is noticed.
  for (int k = 0; k < 3; k++) nv.maxThreadsDim[k] = v.i();
  for (int k = 0; k < 3; k++) nv.maxGridSize[k] = v.i();
  nv.clockRate = v.i();
  nv.totalConstMem = v.d();
  nv.major = v.i();
  nv.minor = v.i();
  nv.textureAlignment = v.d();
  nv.deviceOverlap = v.i();
  nv.multiProcessorCount = v.i();

  COPROC_ATI& ati = cp.ati;
  fill_vendor(ati, v);
  ati.have_cal = true;
  v.s(ati.name, sizeof(ati.name));
  v.s(ati.CALVersion, sizeof(ati.CALVersion));
  ati.amdrt_detected = true;
  ati.atirt_detected = true;
  // Collecting addresses lets one loop give each of these ints its own number. An int field
  // missing from the array would stay at its default and go untested.
  int* ati_ints[] = {&ati.target,
                     &ati.localRAM,
                     &ati.uncachedRemoteRAM,
                     &ati.cachedRemoteRAM,
                     &ati.engineClock,
                     &ati.memoryClock,
                     &ati.wavefrontSize,
                     &ati.numberOfSIMD,
                     &ati.doublePrecision,
                     &ati.pitch_alignment,
                     &ati.surface_alignment,
                     &ati.maxResource1DWidth,
                     &ati.maxResource2DWidth,
                     &ati.maxResource2DHeight};
  for (int* p : ati_ints) *p = v.i();

  COPROC_INTEL& intel = cp.intel_gpu;
  fill_vendor(intel, v);
  v.s(intel.name, sizeof(intel.name));
  v.s(intel.version, sizeof(intel.version));

  // The adds follow the filling, and the generic entry stands between two vendor entries. The
  // comparison by list index therefore checks the order that write_coprocs keeps, not just the
  // contents.
  cp.add(ati);
  cp.add(generic);
  cp.add(nv);
  cp.add(intel);
}

void fill(GLOBAL_PREFS& p, Filler& v) {
  // The half second shows whether the fractional part of a large time stamp is kept.
  p.mod_time = 1700000000.5;
  // As with ati_ints, the array hands out a running value to each double listed. The first hour
  // fields here are the windows' general hours; single days are set further down.
  double* numbers[] = {&p.battery_charge_min_pct,
                       &p.battery_max_temperature,
                       &p.cpu_scheduling_period_minutes,
                       &p.daily_xfer_limit_mb,
                       &p.disk_interval,
                       &p.disk_max_used_gb,
                       &p.disk_max_used_pct,
                       &p.disk_min_free_gb,
                       &p.idle_time_to_run,
                       &p.max_bytes_sec_down,
                       &p.max_bytes_sec_up,
                       &p.suspend_cpu_usage,
                       &p.suspend_if_no_recent_input,
                       &p.work_buf_additional_days,
                       &p.work_buf_min_days,
                       &p.cpu_hours.start_hour,
                       &p.cpu_hours.end_hour,
                       &p.net_hours.start_hour,
                       &p.net_hours.end_hour};
  for (double* d : numbers) *d = v.d();
  p.cpu_usage_limit = 42.5;
  p.max_ncpus_pct = 87.5;
  p.daily_xfer_period_days = v.i();
  p.max_cpus = v.i();
  // These three are different multiples of an eighth, so they are exact in binary and short in
  // decimal.
  p.ram_max_used_busy_fraction = 0.25;
  p.ram_max_used_idle_fraction = 0.875;
  p.vm_max_used_fraction = 0.625;
  // Day 5 is set in both windows, with hours 1 and 2 here and 22 and 6 below, so a mix-up of the
  // two windows cannot pass.
  p.cpu_hours.set_day(1, 8, 17.5);
  p.cpu_hours.set_day(5, 1, 2);
  // The first hour is larger than the second; the pair has to come back in this order, not sorted.
  p.net_hours.set_day(5, 22, 6);
  p.net_hours.set_day(6, 0.5, 23);
  // Every flag the other way round from its default.
  p.confirm_before_connecting = false;
  p.dont_verify_images = true;
  p.hangup_if_dialed = true;
  p.leave_apps_in_memory = true;
  p.network_wifi_only = false;
  p.run_gpu_if_user_active = true;
  p.run_if_user_active = false;
  p.run_on_batteries = true;
  p.host_specific = true;
  v.s(p.source_project, sizeof(p.source_project), "&x");
  v.s(p.source_scheduler, sizeof(p.source_scheduler));
}

// One Filler runs through the nested records too, so the numbers go on from part to part:
// major_version gets 1, app_version 4, app_name a text starting with "s5" and userid 8. If writer
// and reader disagree about two numbered fields, the values differ. app_file_names is left empty
// for the tests to set.
void fill(APP_INIT_DATA& a) {
  Filler v;
  a.major_version = v.i();
  a.minor_version = v.i();
  a.release = v.i();
  a.app_version = v.i();
  v.s(a.app_name, sizeof(a.app_name), " <a & b>");
  v.s(a.symstore, sizeof(a.symstore));
  v.s(a.acct_mgr_url, sizeof(a.acct_mgr_url));
  // This is the form in which the reader stores the element: start tag line, one extra line feed,
  // content, end tag line. The writer strips that frame and adds the tags again, so the string
  // read back is identical. Bare content would come back with the frame and fail the comparison.
  a.project_preferences =
      "<project_preferences>\n\n<color>blue</color>\n"
      "<size>3</size>\n</project_preferences>\n";
  a.userid = v.i();
  a.teamid = v.i();
  a.hostid = v.i();
  // Contains four of the five characters that xml_escape replaces; http_user_passwd further down
  // has all five.
  v.s(a.user_name, sizeof(a.user_name), " Tom & \"Jerry\" <x>");
  v.s(a.team_name, sizeof(a.team_name), " A&B");
  v.s(a.project_dir, sizeof(a.project_dir));
  v.s(a.tavix_dir, sizeof(a.tavix_dir));
  v.s(a.wu_name, sizeof(a.wu_name));
  v.s(a.result_name, sizeof(a.result_name));
  v.s(a.authenticator, sizeof(a.authenticator));
  a.slot = v.i();
  a.client_pid = v.i();
  a.user_total_credit = v.d();
  a.user_expavg_credit = v.d();
  a.host_total_credit = v.d();
  a.host_expavg_credit = v.d();
  a.resource_share_fraction = 0.125;
  a.starting_elapsed_time = v.d();
  a.using_sandbox = true;
  a.vm_extensions_disabled = true;
  // "%f" prints such values in full without an exponent, and both 1e15 and 1e16 are exact as
  // doubles.
  a.rsc_fpops_est = 1e15;
  a.rsc_fpops_bound = 1e16;
  a.rsc_memory_bound = v.d();
  a.rsc_disk_bound = v.d();
  a.computation_deadline = v.d();
  a.fraction_done_start = 0.25;
  a.fraction_done_end = 0.75;
  v.s(a.gpu_type, sizeof(a.gpu_type));
  a.gpu_device_num = v.i();
  a.gpu_opencl_dev_index = v.i();
  a.gpu_usage = 0.5;
  a.ncpus = 4;
  a.vbox_window = true;
  a.checkpoint_period = v.d();
  a.shm_key = v.i();
  a.wu_cpu_time = v.d();

  HOST_INFO& h = a.host_info;
  // The counter stands at 34 here, so this becomes -34, the one negative number in the record.
  h.timezone = -v.i();
  v.s(h.domain_name, sizeof(h.domain_name));
  v.s(h.ip_addr, sizeof(h.ip_addr));
  v.s(h.host_cpid, sizeof(h.host_cpid));
  h.p_ncpus = v.i();
  v.s(h.p_vendor, sizeof(h.p_vendor));
  v.s(h.p_model, sizeof(h.p_model), " (R) @ 3GHz");
  bounded_copy(h.p_features, "fpu vmx sse2 avx", sizeof(h.p_features));
  h.p_fpops = 5e9;
  h.p_iops = v.d();
  h.p_membw = v.d();
  h.p_calculated = v.d();
  h.p_vm_extensions_disabled = true;
  h.m_nbytes = 1.6e10;
  h.m_cache = v.d();
  h.m_swap = v.d();
  h.d_total = v.d();
  h.d_free = v.d();
  v.s(h.os_name, sizeof(h.os_name));
  v.s(h.os_version, sizeof(h.os_version));
  v.s(h.virtualbox_version, sizeof(h.virtualbox_version));
  fill(h.coprocs, v);
  // The writer loops up to this count, so it must agree with the size given to the container on
  // the next line.
  h.num_opencl_cpu_platforms = 2;
  h.opencl_cpu_props.resize(2);
  for (int k = 0; k < 2; k++) {
    v.s(h.opencl_cpu_props[k].platform_vendor, sizeof(h.opencl_cpu_props[k].platform_vendor));
    fill(h.opencl_cpu_props[k].opencl_prop, v);
  }

  PROXY_INFO& p = a.proxy_info;
  p.present = true;
  p.use_http_proxy = true;
  p.use_http_auth = true;
  v.s(p.http_server_name, sizeof(p.http_server_name));
  p.http_server_port = v.i();
  v.s(p.http_user_name, sizeof(p.http_user_name));
  v.s(p.http_user_passwd, sizeof(p.http_user_passwd), "<&>'\"");
  p.use_socks_proxy = true;
  v.s(p.socks_server_name, sizeof(p.socks_server_name));
  p.socks_server_port = v.i();
  v.s(p.socks5_user_name, sizeof(p.socks5_user_name));
  v.s(p.socks5_user_passwd, sizeof(p.socks5_user_passwd));
  v.s(p.no_proxy, sizeof(p.no_proxy));

  fill(a.global_preferences, v);
}

void expect_equal(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b) {
  SEQ(name);
  SEQ(vendor);
  EQ(vendor_id);
  EQ(available);
  EQ(half_fp_config);
  EQ(single_fp_config);
  EQ(double_fp_config);
  EQ(endian_little);
  EQ(execution_capabilities);
  SEQ(extensions);
  EQ(global_mem_size);
  EQ(local_mem_size);
  EQ(max_clock_frequency);
  EQ(max_compute_units);
  EQ(nv_compute_capability_major);
  EQ(nv_compute_capability_minor);
  EQ(amd_simd_per_compute_unit);
  EQ(amd_simd_width);
  EQ(amd_simd_instruction_width);
  SEQ(opencl_platform_version);
  SEQ(opencl_device_version);
  SEQ(opencl_driver_version);
  EQ(device_num);
  DEQ(peak_flops);
  DEQ(opencl_available_ram);
  EQ(opencl_device_index);
  EQ(warn_bad_cuda);
}

// Also used for the base part of the vendor records. The CUDA and CAL flags and the PCI entries
// belong to that base, so they are compared for list entries too.
void expect_equal(const COPROC& a, const COPROC& b) {
  SEQ(type);
  EQ(count);
  EQ(non_gpu);
  DEQ(peak_flops);
  EQ(have_cuda);
  EQ(have_cal);
  EQ(have_opencl);
  DEQ(available_ram);
  DEQ(req_secs);
  DEQ(req_instances);
  DEQ(estimated_delay);
  EQ(ndevice_nums);
  // A differing ndevice_nums is reported by the check above but does not stop the function; the
  // loop runs to a's count either way.
  for (int k = 0; k < a.ndevice_nums; k++) EQ(device_nums[k]);
  EQ(npci_infos);
  for (int k = 0; k < a.npci_infos; k++) {
    EQ(pci_infos[k].bus_id);
    EQ(pci_infos[k].device_id);
    EQ(pci_infos[k].domain_id);
  }
  expect_equal(a.opencl_prop, b.opencl_prop);
}

void expect_equal(const COPROCS& a, const COPROCS& b) {
  // Fatal, because with different counts the loop would compare entries that one side does not
  // have. ASSERT returns from this function only, so the caller continues with its other checks.
  ASSERT_EQ(a.count, b.count);
  for (int k = 0; k < a.count; k++) {
    // Names the entry in the failure message, since the macros themselves do not show the index.
    SCOPED_TRACE("list entry " + std::to_string(k));
    expect_equal(a.list[k], b.list[k]);
  }
  // The vendor records exist beside the list and are compared separately. The COPROC overload
  // covers just their base part, so the fields special to each vendor follow below, spelled with
  // their path from a and b.
  expect_equal(static_cast<const COPROC&>(a.nvidia), b.nvidia);
  expect_equal(static_cast<const COPROC&>(a.ati), b.ati);
  expect_equal(static_cast<const COPROC&>(a.intel_gpu), b.intel_gpu);
  EQ(nvidia.cudaVersion);
  EQ(nvidia.drvVersion);
  SEQ(nvidia.name);
  DEQ(nvidia.totalGlobalMem);
  DEQ(nvidia.sharedMemPerBlock);
  EQ(nvidia.regsPerBlock);
  EQ(nvidia.warpSize);
  DEQ(nvidia.memPitch);
  EQ(nvidia.maxThreadsPerBlock);
  for (int k = 0; k < 3; k++) {
    EQ(nvidia.maxThreadsDim[k]);
    EQ(nvidia.maxGridSize[k]);
  }
  EQ(nvidia.clockRate);
  DEQ(nvidia.totalConstMem);
  EQ(nvidia.major);
  EQ(nvidia.minor);
  DEQ(nvidia.textureAlignment);
  EQ(nvidia.deviceOverlap);
  EQ(nvidia.multiProcessorCount);
  SEQ(ati.name);
  SEQ(ati.CALVersion);
  EQ(ati.amdrt_detected);
  EQ(ati.atirt_detected);
  EQ(ati.target);
  EQ(ati.localRAM);
  EQ(ati.uncachedRemoteRAM);
  EQ(ati.cachedRemoteRAM);
  EQ(ati.engineClock);
  EQ(ati.memoryClock);
  EQ(ati.wavefrontSize);
  EQ(ati.numberOfSIMD);
  EQ(ati.doublePrecision);
  EQ(ati.pitch_alignment);
  EQ(ati.surface_alignment);
  EQ(ati.maxResource1DWidth);
  EQ(ati.maxResource2DWidth);
  EQ(ati.maxResource2DHeight);
  SEQ(intel_gpu.name);
  SEQ(intel_gpu.version);
}

void expect_equal(const HOUR_WINDOW& a, const HOUR_WINDOW& b) {
  DEQ(start_hour);
  DEQ(end_hour);
  // The loop covers the whole week, whether or not a day was set, so hours that end up on the
  // wrong day fail at both days.
  for (int k = 0; k < 7; k++) {
    EQ(days[k].present);
    DEQ(days[k].start_hour);
    DEQ(days[k].end_hour);
  }
}

void expect_equal(const GLOBAL_PREFS& a, const GLOBAL_PREFS& b) {
  DEQ(mod_time);
  DEQ(battery_charge_min_pct);
  DEQ(battery_max_temperature);
  EQ(confirm_before_connecting);
  DEQ(cpu_scheduling_period_minutes);
  {
    // Both windows pass through the same overload with the same field names; the trace tells which
    // of them a failure belongs to.
    SCOPED_TRACE("cpu_hours");
    expect_equal(a.cpu_hours, b.cpu_hours);
  }
  DEQ(cpu_usage_limit);
  DEQ(daily_xfer_limit_mb);
  EQ(daily_xfer_period_days);
  DEQ(disk_interval);
  DEQ(disk_max_used_gb);
  DEQ(disk_max_used_pct);
  DEQ(disk_min_free_gb);
  EQ(dont_verify_images);
  EQ(hangup_if_dialed);
  DEQ(idle_time_to_run);
  EQ(leave_apps_in_memory);
  DEQ(max_bytes_sec_down);
  DEQ(max_bytes_sec_up);
  EQ(max_cpus);
  DEQ(max_ncpus_pct);
  {
    SCOPED_TRACE("net_hours");
    expect_equal(a.net_hours, b.net_hours);
  }
  EQ(network_wifi_only);
  DEQ(ram_max_used_busy_fraction);
  DEQ(ram_max_used_idle_fraction);
  EQ(run_gpu_if_user_active);
  EQ(run_if_user_active);
  EQ(run_on_batteries);
  DEQ(suspend_cpu_usage);
  DEQ(suspend_if_no_recent_input);
  DEQ(vm_max_used_fraction);
  DEQ(work_buf_additional_days);
  DEQ(work_buf_min_days);
  SEQ(source_project);
  SEQ(source_scheduler);
  EQ(host_specific);
}

// Leaves out app_file_names, which the reader does not fill. A test that cares about the names has
// to compare them itself.
void expect_equal(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
  EQ(major_version);
  EQ(minor_version);
  EQ(release);
  EQ(app_version);
  SEQ(app_name);
  SEQ(symstore);
  SEQ(acct_mgr_url);
  // The stored form is compared, outer tags and line feeds included.
  EQ(project_preferences);
  EQ(userid);
  EQ(teamid);
  EQ(hostid);
  SEQ(user_name);
  SEQ(team_name);
  SEQ(project_dir);
  SEQ(tavix_dir);
  SEQ(wu_name);
  SEQ(result_name);
  SEQ(authenticator);
  EQ(slot);
  EQ(client_pid);
  DEQ(user_total_credit);
  DEQ(user_expavg_credit);
  DEQ(host_total_credit);
  DEQ(host_expavg_credit);
  DEQ(resource_share_fraction);
  DEQ(starting_elapsed_time);
  EQ(using_sandbox);
  EQ(vm_extensions_disabled);
  DEQ(rsc_fpops_est);
  DEQ(rsc_fpops_bound);
  DEQ(rsc_memory_bound);
  DEQ(rsc_disk_bound);
  DEQ(computation_deadline);
  DEQ(fraction_done_start);
  DEQ(fraction_done_end);
  SEQ(gpu_type);
  EQ(gpu_device_num);
  EQ(gpu_opencl_dev_index);
  DEQ(gpu_usage);
  DEQ(ncpus);
  EQ(vbox_window);
  DEQ(checkpoint_period);
  EQ(shm_key);
  DEQ(wu_cpu_time);

  // These names are needed because the block below reuses a and b for the macros. Initialising the
  // new a from a.host_info directly would refer to the new variable itself, which is already in
  // scope in its own initializer.
  const HOST_INFO& ha = a.host_info;
  const HOST_INFO& hb = b.host_info;
  {
    const HOST_INFO& a = ha;
    const HOST_INFO& b = hb;
    EQ(timezone);
    SEQ(domain_name);
    SEQ(ip_addr);
    SEQ(host_cpid);
    EQ(p_ncpus);
    SEQ(p_vendor);
    SEQ(p_model);
    SEQ(p_features);
    DEQ(p_fpops);
    DEQ(p_iops);
    DEQ(p_membw);
    DEQ(p_calculated);
    EQ(p_vm_extensions_disabled);
    DEQ(m_nbytes);
    DEQ(m_cache);
    DEQ(m_swap);
    DEQ(d_total);
    DEQ(d_free);
    SEQ(os_name);
    SEQ(os_version);
    SEQ(virtualbox_version);
    expect_equal(a.coprocs, b.coprocs);
    // Guards the indexing of b's container in the loop. A mismatch returns from the whole
    // function, so the proxy and preference comparisons are skipped as well.
    ASSERT_EQ(a.num_opencl_cpu_platforms, b.num_opencl_cpu_platforms);
    for (int k = 0; k < a.num_opencl_cpu_platforms; k++) {
      SEQ(opencl_cpu_props[k].platform_vendor);
      expect_equal(a.opencl_cpu_props[k].opencl_prop, b.opencl_cpu_props[k].opencl_prop);
    }
  }
  {
    // pa and pb are bound while a and b still mean the complete records; the two lines after them
    // hide those names until the block ends.
    const PROXY_INFO& pa = a.proxy_info;
    const PROXY_INFO& pb = b.proxy_info;
    const PROXY_INFO& a = pa;
    const PROXY_INFO& b = pb;
    EQ(present);
    EQ(use_http_proxy);
    EQ(use_http_auth);
    SEQ(http_server_name);
    EQ(http_server_port);
    SEQ(http_user_name);
    SEQ(http_user_passwd);
    EQ(use_socks_proxy);
    SEQ(socks_server_name);
    EQ(socks_server_port);
    SEQ(socks5_user_name);
    SEQ(socks5_user_passwd);
    SEQ(no_proxy);
  }
  {
    SCOPED_TRACE("global_preferences");
    // Outside the blocks above, a and b are the function's parameters again.
    expect_equal(a.global_preferences, b.global_preferences);
  }
}

TEST(InitDataWriterTest, FullRecordSurvivesWriteAndRead) {
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  APP_INIT_DATA written;
  fill(written);
  // Set after fill(), so that the second write below has app_file lines to reproduce.
  written.app_file_names = {"vm_image.vdi", "vbox_job.xml"};
  ASSERT_EQ(0, write_init_data_file("init_data.xml", written));

  APP_INIT_DATA read;
  FILE* f = fopen("init_data.xml", "r");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, parse_init_data_file(f, read));
  fclose(f);
  expect_equal(written, read);
  EXPECT_TRUE(read.app_file_names.empty());  // written, never read

  // Written again, the record gives the same bytes.
  read.app_file_names = written.app_file_names;
  ASSERT_EQ(0, write_init_data_file("again.xml", read));
  // Stricter than expect_equal: equal bytes also cover element order, number format and the
  // app_file lines. The names had to be carried over from the first record, or again.xml would be
  // two lines shorter.
  EXPECT_EQ(read_file("init_data.xml"), read_file("again.xml"));
}

// The record is copied by the compiler, field by field: a copy carries
// every field, and clear() gives every field its default again.
TEST(InitDataWriterTest, CopyCarriesEveryFieldAndClearResetsThem) {
  APP_INIT_DATA written;
  fill(written);
  written.app_file_names = {"vm_image.vdi"};
  // Construction is tested here and assignment below, because C++ treats them as two separate
  // functions.
  APP_INIT_DATA copy(written);
  expect_equal(written, copy);
  EXPECT_EQ(written.app_file_names, copy.app_file_names);
  APP_INIT_DATA assigned;
  assigned = written;
  expect_equal(written, assigned);

  // Only the copy is cleared; the source record stays intact and supplies the values that clear()
  // is expected to keep.
  copy.clear();
  APP_INIT_DATA fresh;
  // clear() keeps the preferences' source and time stamp and the file names.
  fresh.global_preferences.mod_time = written.global_preferences.mod_time;
  bounded_copy(fresh.global_preferences.source_project, written.global_preferences.source_project,
               sizeof(fresh.global_preferences.source_project));
  bounded_copy(fresh.global_preferences.source_scheduler,
               written.global_preferences.source_scheduler,
               sizeof(fresh.global_preferences.source_scheduler));
  fresh.global_preferences.host_specific = written.global_preferences.host_specific;
  expect_equal(fresh, copy);
  // Checked on its own because expect_equal does not look at the file names.
  EXPECT_EQ(written.app_file_names, copy.app_file_names);
}

TEST(InitDataWriterTest, FollowsTheClientLayout) {
  APP_INIT_DATA aid;
  aid.major_version = 7;
  bounded_copy(aid.user_name, "A&B", sizeof(aid.user_name));
  // Bare content without a final line feed. The writer has to supply it, so that the end tag
  // starts on a line of its own in the text expected below.
  aid.project_preferences = "<x>1</x>";
  aid.app_file_names = {"f1"};
  char* buf = nullptr;
  size_t size = 0;
  // Writes into a growing memory buffer, so the stream overload is tested without a file.
  FILE* f = open_memstream(&buf, &size);
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, write_init_data_file(f, aid));
  // buf and size are only valid after a flush or close, so the text is taken after this call. The
  // buffer then belongs to the caller, who has to free it.
  fclose(f);
  std::string text(buf, size);
  free(buf);
  // Position 0 means that the document starts with exactly this text. user_name follows the
  // preferences directly because team_name is empty and therefore left out; the same goes for
  // app_name after hostid.
  EXPECT_EQ(0u, text.find("<app_init_data>\n<major_version>7</major_version>\n"
                          "<minor_version>0</minor_version>\n<release>0</release>\n"
                          "<app_version>0</app_version>\n<userid>0</userid>\n"
                          "<teamid>0</teamid>\n<hostid>0</hostid>\n"
                          "<project_preferences>\n<x>1</x>\n</project_preferences>\n"
                          "<user_name>A&amp;B</user_name>\n<shm_key>0</shm_key>\n"
                          "<slot>0</slot>\n<client_pid>0</client_pid>\n"
                          "<wu_cpu_time>0.000000</wu_cpu_time>\n"))
      << text;
  // The default device number is -1 and is written like other numbers, so a reader can tell it
  // from device 0.
  EXPECT_NE(std::string::npos, text.find("<gpu_device_num>-1</gpu_device_num>\n"));
  // Fixes the end of the document: file names come after the global preferences and directly
  // before the closing tag.
  EXPECT_NE(std::string::npos, text.find("</global_preferences>\n<app_file>f1</app_file>\n"
                                         "</app_init_data>\n"));
  EXPECT_EQ(std::string::npos, text.find("<app_name>"));  // empty texts left out
}

// fopen() does not create missing directories, so the call fails before the record is touched, and
// a default record is enough here.
TEST(InitDataWriterTest, UncreatableFileIsReported) {
  APP_INIT_DATA aid;
  EXPECT_EQ(E_FOPEN, write_init_data_file("/nonexistent-dir/init_data.xml", aid));
}

}  // namespace
