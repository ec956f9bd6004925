// The host's coprocessors (GPUs and other devices) and CPU OpenCL platforms
// as the client describes them inside host_info. Nothing in the program acts
// on these values; they are read so that reading goes on correctly after
// them, and written by the client stand-in.
#ifndef FORMATS_COPROCS_H_
#define FORMATS_COPROCS_H_

#include <stdint.h>

#include <vector>

struct XML_PARSER;

constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_COPROC_TYPES = 8;

struct PCI_INFO {
  int bus_id;
  int device_id;
  int domain_id;

  PCI_INFO() { clear(); }
  void clear();
  // After the pci_info start tag; reads up to "/pci_info".
  // Returns 0 or E_XML_SYNTAX.
  int parse(XML_PARSER& xp);
};

struct OPENCL_DEVICE_PROP {
  char name[256];
  char vendor[256];
  uint64_t vendor_id;
  int available;
  uint64_t half_fp_config;
  uint64_t single_fp_config;
  uint64_t double_fp_config;
  int endian_little;
  uint64_t execution_capabilities;
  char extensions[1024];
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  int max_clock_frequency;
  int max_compute_units;
  int nv_compute_capability_major;
  int nv_compute_capability_minor;
  int amd_simd_per_compute_unit;
  int amd_simd_width;
  int amd_simd_instruction_width;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  char opencl_driver_version[32];
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;

  OPENCL_DEVICE_PROP() { clear(); }
  void clear();
  // After the start tag; reads up to end_tag (for example "/coproc_opencl").
  // Returns 0 or E_XML_SYNTAX.
  int parse(XML_PARSER& xp, const char* end_tag);
};

struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE_PROP opencl_prop;  // element opencl_cpu_info

  OPENCL_CPU_PROP() { clear(); }
  void clear();
  // After the opencl_cpu_prop start tag; reads up to "/opencl_cpu_prop".
  int parse(XML_PARSER& xp);
};

// Generic part, shared by the vendor records.
struct COPROC {
  char type[256];
  int count;
  bool non_gpu;
  double peak_flops;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;
  int device_nums[MAX_COPROC_INSTANCES];
  int ndevice_nums;  // entries of device_nums in use
  PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
  int npci_infos;  // entries of pci_infos in use
  OPENCL_DEVICE_PROP opencl_prop;

  COPROC() { clear(); }
  void clear();
  // A generic coproc element, after its start tag, up to "/coproc".
  // E_XML_SYNTAX also when it ends with an empty type.
  int parse(XML_PARSER& xp);
};

struct COPROC_NVIDIA : COPROC {
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;

  COPROC_NVIDIA() { clear(); }
  void clear();  // also sets type "NVIDIA"
  // After the coproc_cuda start tag, up to "/coproc_cuda".
  int parse(XML_PARSER& xp);
};

struct COPROC_ATI : COPROC {
  char name[256];
  char CALVersion[50];
  bool amdrt_detected;
  bool atirt_detected;
  int target;
  int localRAM;
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  int doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  COPROC_ATI() { clear(); }
  void clear();  // also sets type "ATI"
  // After the coproc_ati start tag, up to "/coproc_ati".
  int parse(XML_PARSER& xp);
};

struct COPROC_INTEL : COPROC {
  char name[256];
  char version[50];

  COPROC_INTEL() { clear(); }
  void clear();  // also sets type "intel_gpu"
  // After the coproc_intel_gpu start tag, up to "/coproc_intel_gpu".
  int parse(XML_PARSER& xp);
};

struct COPROCS {
  int count;  // entries of list; list[0] is always the CPU
  // At most MAX_COPROC_TYPES entries, held as many as there are: a full
  // table would be 25 KB in each copy of the init data, most hosts having
  // the CPU alone.
  std::vector<COPROC> list;
  COPROC_NVIDIA nvidia;
  COPROC_ATI ati;
  COPROC_INTEL intel_gpu;

  COPROCS() { clear(); }
  // list reduced to the CPU entry, vendor records cleared.
  void clear();
  // After the coprocs start tag, up to "/coprocs". A generic entry that
  // fails is reported on standard error and dropped; reading goes on.
  int parse(XML_PARSER& xp);
  // Appends while fewer than MAX_COPROC_TYPES entries are stored.
  void add(const COPROC& c);
};

#endif  // FORMATS_COPROCS_H_
