/*
 * Checks HOST_INFO::parse and COPROCS::parse on small XML bodies. parse_host and parse_coprocs
 * wrap a body in its enclosing element and run the matching parser; tests of empty or truncated
 * input call parse_record themselves. The host tests cover normalised values, the identity-only
 * mode and the platform limit. The coprocessor tests cover the list, where entry 0 is the CPU and
 * parsed entries follow from index 1.
 */
#include "formats/host_info.h"

#include <gtest/gtest.h>

#include "formats/xml_parser_test_util.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::StderrCapture;

int parse_host(const std::string& body, HOST_INFO& h, bool identity_only = false) {
  return parse_record("<host_info>\n" + body + "</host_info>\n",
                      [&](XML_PARSER& xp) { return h.parse(xp, identity_only); });
}

int parse_coprocs(const std::string& body, COPROCS& c) {
  return parse_record("<coprocs>\n" + body + "</coprocs>\n",
                      [&](XML_PARSER& xp) { return c.parse(xp); });
}

// The vendor is the part that varies, so a test can tell which entries were kept and in what
// order.
std::string cpu_prop(const char* vendor) {
  return std::string("<opencl_cpu_prop><platform_vendor>") + vendor +
         "</platform_vendor><opencl_cpu_info><name>cpu</name>"
         "<max_compute_units>4</max_compute_units></opencl_cpu_info></opencl_cpu_prop>\n";
}

// Shared by the full and the identity-only test. It mixes negative benchmarks, upper-case
// features, a flag written as an empty tag, and an unknown element that must not make the parse
// fail.
const char kHostBody[] =
    "<p_fpops>-5e9</p_fpops>\n<p_iops>-2</p_iops>\n<p_membw>3</p_membw>\n"
    "<p_calculated>1700000000</p_calculated>\n<p_vm_extensions_disabled/>\n"
    "<host_cpid>abc123</host_cpid>\n<timezone>3600</timezone>\n"
    "<p_ncpus>8</p_ncpus>\n<p_vendor>GenuineIntel</p_vendor>\n"
    "<p_features>FPU VMX SSE2</p_features>\n<m_nbytes>1.6e10</m_nbytes>\n"
    "<os_name>Linux</os_name>\n<virtualbox_version>7.0.12</virtualbox_version>\n"
    "<stray>text</stray>\n";

TEST(HostInfoTest, ReadsAndNormalisesFields) {
  HOST_INFO h;
  ASSERT_EQ(0, parse_host(kHostBody, h));
  EXPECT_EQ(5e9, h.p_fpops);
  EXPECT_EQ(2, h.p_iops);
  EXPECT_EQ(3, h.p_membw);
  EXPECT_TRUE(h.p_vm_extensions_disabled);
  EXPECT_STREQ("abc123", h.host_cpid);
  EXPECT_EQ(3600, h.timezone);
  EXPECT_EQ(8, h.p_ncpus);
  EXPECT_STREQ("fpu vmx sse2", h.p_features);
  EXPECT_EQ(1.6e10, h.m_nbytes);
  EXPECT_STREQ("7.0.12", h.virtualbox_version);
}

// The same body as above, so the fields expected to be 0 or empty were present in the input and
// were passed over; they still hold what the constructor gave them.
TEST(HostInfoTest, IdentityOnlyTakesTheBenchmarksAndIdentity) {
  HOST_INFO h;
  ASSERT_EQ(0, parse_host(kHostBody, h, true));
  EXPECT_EQ(5e9, h.p_fpops);
  EXPECT_EQ(1700000000, h.p_calculated);
  EXPECT_TRUE(h.p_vm_extensions_disabled);
  EXPECT_STREQ("abc123", h.host_cpid);
  EXPECT_EQ(0, h.timezone);
  EXPECT_EQ(0, h.p_ncpus);
  EXPECT_STREQ("", h.p_features);
  EXPECT_STREQ("", h.os_name);
}

TEST(HostInfoTest, AtMostFourCpuPlatformsAreKept) {
  HOST_INFO h;
  // Five platforms against a limit of four. The p_ncpus after them would be missed if the surplus
  // element stopped the parse.
  ASSERT_EQ(0, parse_host(cpu_prop("v0") + cpu_prop("v1") + cpu_prop("v2") + cpu_prop("v3") +
                              cpu_prop("v4") + "<p_ncpus>2</p_ncpus>\n",
                          h));
  ASSERT_EQ(4, h.num_opencl_cpu_platforms);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ("v" + std::to_string(i), h.opencl_cpu_props[i].platform_vendor);
    EXPECT_EQ(4, h.opencl_cpu_props[i].opencl_prop.max_compute_units);
  }
  EXPECT_EQ(2, h.p_ncpus);  // reading went on after the skipped fifth
}

TEST(HostInfoTest, EndOfInputIsAnError) {
  HOST_INFO h;
  // Called without parse_host, which would add the end tag.
  EXPECT_EQ(E_XML_SYNTAX, parse_record("<host_info><p_ncpus>2</p_ncpus>",
                                       [&](XML_PARSER& xp) { return h.parse(xp, false); }));
  EXPECT_EQ(2, h.p_ncpus);
}

TEST(CoprocsTest, EmptyElementLeavesOnlyTheCpu) {
  COPROCS c;
  // A stale count that parse has to discard: with no entries in the element, the list must go back
  // to the CPU alone.
  c.count = 5;
  ASSERT_EQ(0, parse_record("<coprocs></coprocs>", [&](XML_PARSER& xp) { return c.parse(xp); }));
  EXPECT_EQ(1, c.count);
  EXPECT_STREQ("CPU", c.list[0].type);
}

TEST(CoprocsTest, GenericEntryWithoutTypeIsDropped) {
  COPROCS c;
  StderrCapture capture;
  // The middle entry has no type. It is reported on stderr and takes no slot, so miner and fpga
  // sit at 1 and 2 and the count, with the CPU, is 3.
  ASSERT_EQ(0, parse_coprocs("<coproc><type>miner</type><count>2</count><non_gpu/></coproc>\n"
                             "<coproc><count>3</count></coproc>\n"
                             "<coproc><type>fpga</type><peak_flops>1e12</peak_flops></coproc>\n",
                             c));
  EXPECT_EQ("failed to parse <coproc>: -112\n", capture.text());
  ASSERT_EQ(3, c.count);
  EXPECT_STREQ("miner", c.list[1].type);
  EXPECT_EQ(2, c.list[1].count);
  EXPECT_TRUE(c.list[1].non_gpu);
  EXPECT_STREQ("fpga", c.list[2].type);
  EXPECT_EQ(1e12, c.list[2].peak_flops);
}

TEST(CoprocsTest, DeviceNumbersStopAtSixtyFour) {
  std::string nums;
  // Taking i modulo 10 keeps each number to one digit: 70 digits and 69 spaces make 139
  // characters, within the 256 asserted below. The text is thus short enough that the limit of 64
  // numbers is what is being tested.
  for (int i = 0; i < 70; i++) nums += (i ? " " : "") + std::to_string(i % 10);
  ASSERT_LT(nums.size(), 256u);
  COPROCS c;
  ASSERT_EQ(0, parse_coprocs(
                   "<coproc><type>x</type><device_nums>" + nums + "</device_nums></coproc>\n", c));
  ASSERT_EQ(2, c.count);
  EXPECT_EQ(64, c.list[1].ndevice_nums);
  // The last number kept is the one for i = 63, and 63 modulo 10 is 3.
  EXPECT_EQ(3, c.list[1].device_nums[63]);
}

TEST(CoprocsTest, VendorRecordsAreReadAndListed) {
  COPROCS c;
  // One record for each vendor. The first also nests pci_info and coproc_opencl, the latter with a
  // name of its own.
  ASSERT_EQ(0, parse_coprocs(
                   "<coproc_cuda><count>2</count><have_cuda>1</have_cuda><name>GTX</name>\n"
                   "<maxThreadsDim>1024 512 64</maxThreadsDim>\n"
                   "<pci_info><bus_id>1</bus_id><device_id>2</device_id></pci_info>\n"
                   "<coproc_opencl><name>cl</name><global_mem_size>8589934592</global_mem_size>"
                   "</coproc_opencl>\n</coproc_cuda>\n"
                   "<coproc_ati><name>R9</name><CALVersion>1.4</CALVersion>"
                   "<localRAM>4096</localRAM></coproc_ati>\n"
                   "<coproc_intel_gpu><name>HD</name><version>27</version></coproc_intel_gpu>\n",
                   c));
  // The CPU and three vendors. List entries carry the type and count, while the details are
  // checked in the nvidia, ati and intel_gpu members.
  ASSERT_EQ(4, c.count);
  EXPECT_STREQ("NVIDIA", c.list[1].type);
  EXPECT_STREQ("ATI", c.list[2].type);
  EXPECT_STREQ("intel_gpu", c.list[3].type);
  EXPECT_EQ(2, c.list[1].count);
  // The nested OpenCL name, cl, must not overwrite the name of the card.
  EXPECT_STREQ("GTX", c.nvidia.name);
  EXPECT_TRUE(c.nvidia.have_cuda);
  EXPECT_EQ(512, c.nvidia.maxThreadsDim[1]);
  ASSERT_EQ(1, c.nvidia.npci_infos);
  EXPECT_EQ(2, c.nvidia.pci_infos[0].device_id);
  // This size is 2 to the power 33, so it would not survive a 32-bit field.
  EXPECT_EQ(8589934592u, c.nvidia.opencl_prop.global_mem_size);
  EXPECT_EQ(4096, c.ati.localRAM);
  EXPECT_STREQ("1.4", c.ati.CALVersion);
  EXPECT_STREQ("27", c.intel_gpu.version);
}

TEST(CoprocsTest, ListHoldsAtMostEightEntries) {
  std::string body;
  // Ten entries are offered, but the CPU holds slot 0 and leaves seven free. t0 to t6 fill slots 1
  // to 7, and t7 to t9 are dropped without failing the parse.
  for (int i = 0; i < 10; i++) body += "<coproc><type>t" + std::to_string(i) + "</type></coproc>\n";
  COPROCS c;
  ASSERT_EQ(0, parse_coprocs(body, c));
  EXPECT_EQ(8, c.count);
  EXPECT_STREQ("t6", c.list[7].type);
}

}  // namespace
