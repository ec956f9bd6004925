// Start-up steps that turn the job file, the init data and the command
// line into the controller's settings: checked numbers, the shared and
// scratch directories, the VM's name and media, CPUs, memory, and the
// times and ports restored from the wrapper checkpoint.
#ifndef DRIVER_JOB_SETUP_H_
#define DRIVER_JOB_SETUP_H_

#include <string>

#include "driver/driver_state.h"

class VBOX_BASE;

// Job-file numbers that are not finite keep their defaults, a negative
// job_duration too; minimum_checkpoint_interval is clamped to
// clamped_interval; ports outside 0..65535 count as 0 (a free port is
// chosen). Each change is logged.
void check_job_numbers(VBOX_BASE& vm);

// An interval in seconds within 0..2147483647 (NaN gives 0), so that it
// can be logged as an integer.
double clamped_interval(double seconds);

// False, logged with the value, when memory_size_mb (after the command
// line's) is below the 4 MB a VM needs; 0, the default, is left for the
// hypervisor to refuse.
bool usable_memory_size(const VBOX_BASE& vm);

// The guest-file names of the job (copy_to_shared, the trigger, progress,
// trickle and upload names) must be relative names inside shared/: an
// unsafe one is logged and dropped, and the job goes on without it.
void check_job_file_names(VBOX_BASE& vm);

// The project's scratch directory, or "scratch" in the slot directory when
// there is no project directory (standalone): never the root's /scratch.
std::string scratch_directory(const APP_INIT_DATA& init_data);

// shared/ and the scratch directory (made when missing), then the
// copy_to_shared files. Failures are logged; start-up goes on.
void prepare_directories(VBOX_BASE& vm);

// master_name, master_description, disk and floppy image names.
void name_vm(VBOX_BASE& vm, const APP_INIT_DATA& init_data, bool standalone, int vmimage);

// cpu_count_text from the init data's ncpus and --nthreads.
void choose_cpu_count(VBOX_BASE& vm, const APP_INIT_DATA& init_data, double nthreads);

// --memory_size_mb, when not 0, sets the VM's memory, rounded up.
void choose_memory(VBOX_BASE& vm, double memory_size_mb);

// Reads vbox_checkpoint.xml into st.checkpoint and the driver's times,
// and the ports into the controller. A checkpoint whose times are not
// finite, are negative or are longer than ten years counts as none.
void restore_checkpoint(DRIVER_STATE& st, VBOX_BASE& vm);

// True when a port number from outside is usable (0 means choose one).
bool valid_port(int port);

#endif  // DRIVER_JOB_SETUP_H_
