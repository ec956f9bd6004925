/*
 * Runs start_job from its banner to the main loop against a scripted VM, a fake environment and a
 * slot directory with real files in it. A test typically writes a job file and perhaps a
 * checkpoint, sets the results the VM or the environment is to give, calls start(), and then
 * checks the returned START_RESULT, the recorded VM calls, the recorded ending and the log. An
 * ending does not leave the test process: it is stored in env_.ending and start_job returns
 * START_ENDED. Table tests reuse one fixture for several starts, so state left by one case reaches
 * the next unless the loop resets it. The command-line table and the CPU and memory table call
 * their functions directly, without a start.
 */
#include "driver/startup.h"

#include <math.h>
#include <sys/stat.h>

#include "driver/command_line.h"
#include "driver/driver_test_support.h"
#include "driver/failure_policy.h"
#include "driver/job_setup.h"
#include "lib/build_info.h"
#include "lib/str_util.h"

namespace driver_test {
namespace {

// Left without its closing tag on purpose: write_job appends the extra elements and then closes
// the element, so this text is not a usable job file by itself.
const char* const kJob =
    "<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>512</memory_size_mb>\n";

// Holds a job that starts successfully as it stands; a test changes just the part it is about. The
// helpers overwrite whole files in the slot, so the last write before start() is what counts.
class StartupTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    vm_.is_online = false;
    // The VM counts as online once run has been recorded, with or without a restore. A poll before
    // the run therefore finds it offline, and the first poll of wait_until_online finds it online,
    // so a normal start spends no time waiting. Clearing vm_.calls takes the VM offline again at
    // the next poll.
    vm_.on_poll = [](SCRIPTED_VM& vm) {
      vm.is_online = vm.called("run") || vm.called("run restore");
    };
    bounded_copy(env_.init_data.result_name, "job_42_0", sizeof(env_.init_data.result_name));
    env_.init_data.slot = 3;
    write_job("");
  }
  // Elements in extra come after those of kJob. One that repeats a name from kJob, such as
  // memory_size_mb, is the later of two in the file.
  void write_job(const std::string& extra) {
    slot_.write("vbox_job.xml", kJob + extra + "</vbox_job>\n");
  }
  // Times are passed as text so that a test can store values no double literal would give, such as
  // "nan", "inf" or "1e300". A port of 0 stands for none.
  void write_checkpoint(const char* elapsed, const char* cpu, int web = 0, int rdp = 0) {
    slot_.write("vbox_checkpoint.xml",
                std::string("<vbox_checkpoint>\n<elapsed_time>") + elapsed +
                    "</elapsed_time>\n<cpu_time>" + cpu + "</cpu_time>\n<webapi_port>" +
                    std::to_string(web) + "</webapi_port>\n<remote_desktop_port>" +
                    std::to_string(rdp) + "</remote_desktop_port>\n</vbox_checkpoint>\n");
  }
  // A set-up step of a table: the job with another memory size.
  static std::function<void(StartupTest&)> with_memory(const std::string& size) {
    // The size is captured by value because the step runs later, from the table's loop. The file
    // then holds 512 first and this size second, and the tests rely on the second one being used.
    return
        [size](StartupTest& t) { t.write_job("<memory_size_mb>" + size + "</memory_size_mb>\n"); };
  }
  // Puts the program name in front, since parsing begins after argv[0]. The vector is taken by
  // value, so its pointers stay valid for the whole call.
  START_RESULT start(std::vector<const char*> args = {}) {
    args.insert(args.begin(), "guestkeeper");
    return start_job(static_cast<int>(args.size()), args.data(), vm_, st_);
  }
};

TEST(CommandLineTest, OptionsAndValues) {
  static const struct {
    std::vector<const char*> args;
    double trickle, nthreads, memory;
    int vmimage;
    bool register_only;
  } cases[] = {
      {{}, 0, 0, 0, 0, false},
      {{"--trickle", "600", "--nthreads", "2.5", "--vmimage", "3"}, 600, 2.5, 0, 3, false},
      {{"--register_only", "--memory_size_mb", "1000.5", "stray"}, 0, 0, 1000.5, 0, true},
      {{"--TRICKLE", "5", "-nthreads", "4"}, 0, 0, 0, 0, false},  // exact names only
      {{"--vmimage", "--trickle", "9"}, 0, 0, 0, 0, false},       // "--trickle" is the value
      {{"--nthreads"}, 0, 0, 0, 0, false},                        // no value: ignored
  };
  // Each case expects 0 or false for whatever was not given. In the "--vmimage --trickle 9" case
  // the first option consumes "--trickle" as its value, which reads as 0, and the 9 left over is a
  // stray argument, so the trickle interval stays 0 too.
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"guestkeeper"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.size());
    COMMAND_LINE cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(cl.trickle_interval, c.trickle);
    EXPECT_EQ(cl.nthreads, c.nthreads);
    EXPECT_EQ(cl.memory_size_mb, c.memory);
    EXPECT_EQ(cl.vmimage, c.vmimage);
    EXPECT_EQ(cl.register_only, c.register_only);
  }
}

// The broad check of a successful start: names, disk image, order of calls, process id report,
// first checkpoint and log lines. The disk image name shows that --vmimage 3 got through from the
// command line to name_vm.
TEST_F(StartupTest, HappyStartReachesTheLoopWithFirstCheckpoint) {
  EXPECT_EQ(start({"--vmimage", "3"}), START_MAIN_LOOP);
  EXPECT_EQ(vm_.master_name, "tavix_dfe8f0827ca7dcba");
  EXPECT_EQ(vm_.master_description, "job_42_0");
  EXPECT_EQ(vm_.disk_image_file, "vm_image_3.vdi");
  EXPECT_EQ(vm_.cpu_count_text, "1");
  EXPECT_TRUE(vm_.called("run"));  // no CPU time yet: no restore
  // At least one recorded call must come after the priority is lowered: start_job still has work
  // to do with the VM once it is online, ending with the sweep for orphaned VMs.
  EXPECT_LT(vm_.index_of("lower_vm_priority"), vm_.calls.size() - 1);
  // One report is enough here: the client accepts the first, so pid_report_pending is false and
  // the wait loop has nothing to repeat.
  EXPECT_EQ(env_.reported_pids, std::vector<int>({4321}));
  EXPECT_TRUE(slot_.exists("vbox_checkpoint.xml"));
  EXPECT_EQ(tavix_status.reread_app_info, 1);
  EXPECT_TRUE(vm_.run_headless);
  std::string text = log();
  EXPECT_NE(text.find("guestkeeper (7.7.26182): starting\n"), std::string::npos);
  // The release line follows the banner at once, in --version's words.
  const size_t release = text.find("Release: guestkeeper ");
  ASSERT_NE(release, std::string::npos) << text;
  // Compares two positions: the start of the line after the banner, and the start of the line that
  // contains the release text. They are equal only if no other line was logged between the two.
  EXPECT_EQ(text.find('\n', text.find("guestkeeper (7.7.26182): starting")) + 1,
            text.rfind('\n', release) + 1)
      << text;
  EXPECT_NE(text.find(std::string("Release: guestkeeper ") + program_version() +
                      ", source revision " + source_revision() + "\n"),
            std::string::npos)
      << text;
  // The offset is random for each start, so the expected text is built from the value start_job
  // left in st_ and not from a fixed number.
  EXPECT_NE(text.find("Checkpoints: the first one of this run comes " +
                      std::to_string(static_cast<int>(st_.checkpoint_offset)) +
                      " seconds after the checkpoint interval has passed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Detected: Minimum checkpoint interval (600.000000 seconds)"),
            std::string::npos);
  EXPECT_NE(text.find("Feature: Checkpoint interval offset ("), std::string::npos);
}

// Whether a start resumes work or starts the guest afresh, as the log
// says it before the VM is run.
TEST_F(StartupTest, RestartPlanIsLogged) {
  static const struct {
    const char* elapsed;  // nullptr: no checkpoint file
    const char* cpu;
    const char* run;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "run", "Restart: no checkpoint to resume from; the guest starts afresh."},
      {"1250.4", "980", "run restore",
       "Restart: resuming from the checkpoint of elapsed time 1250 seconds (CPU time 980 "
       "seconds); the VM goes back to its last snapshot."},
      {"300", "0", "run",
       "Restart: the checkpoint of elapsed time 300 seconds holds no CPU time; the guest starts "
       "afresh and the elapsed time carries on."},
  };
  // The CPU time decides between the two kinds of run, as start_job passes cpu_time > 0 to vm.run.
  // With 980 the VM is restored; with 0 it is not, although the elapsed time of 300 seconds is
  // kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    st_ = DRIVER_STATE();
    vm_.calls.clear();
    // A start that reaches the main loop writes a checkpoint itself, so without this removal a
    // case meant to have no checkpoint file could find the one from an earlier start.
    remove(slot_.path("vbox_checkpoint.xml").c_str());
    if (c.elapsed) write_checkpoint(c.elapsed, c.cpu);
    lib_test::StderrCapture capture;
    EXPECT_EQ(start(), START_MAIN_LOOP);
    const std::string text = capture.text();
    EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << text;
    EXPECT_EQ(1, lib_test::count_of(text, "Restart: ")) << text;
    EXPECT_TRUE(vm_.called(c.run));
    // The plan has to be logged before vm.run, and the process id is reported after it, so the
    // order of these two lines shows that the plan came first.
    EXPECT_LT(text.find("Restart: "), text.find("Reporting VM Process ID to TAVIX.")) << text;
  }
}

// Each start-up check that ends the process, in the order they are made.
TEST_F(StartupTest, StartupChecks) {
  // One way for start-up to end, with the ending it must produce. The status depends on the kind:
  // for TEMPORARY it is the retry delay in seconds, 86400 being one day; for FINISH it is the
  // error code. The setup step receives the fixture so that it can change the VM, the environment
  // or the slot.
  struct CASE {
    const char* name;
    std::function<void(StartupTest&)> setup;
    ENDING::KIND kind;
    int status;
    const char* text;
    bool notice;
    const char* line;
  };
  const CASE cases[] = {
      {"no hypervisor", [](StartupTest& t) { t.vm_.results["initialize"] = E_EXEC; },
       ENDING::TEMPORARY, 86400, "Detection of VM Hypervisor failed.", false,
       "Could not detect VM Hypervisor. Rescheduling execution for a later date."},
      {"sandbox and window",
       [](StartupTest& t) { t.env_.init_data.using_sandbox = t.env_.init_data.vbox_window = true; },
       ENDING::TEMPORARY, 86400, "Incompatible configuration detected.", false,
       "NOTE: TAVIX cannot be installed as a service and run VirtualBox in headfull mode at the "
       "same time."},
      {"old version", [](StartupTest& t) { t.vm_.hypervisor_version = "4.3.0"; }, ENDING::TEMPORARY,
       86400, "Incompatible version of VirtualBox detected; please upgrade.", true,
       "Incompatible version of VirtualBox detected. Please upgrade to a later version."},
      {"host not ready",
       [](StartupTest& t) {
         t.vm_.results["check_host_ready"] = 1;
         t.vm_.host_not_ready_reason = "vboxdrv is not loaded";
       },
       ENDING::TEMPORARY, 86400, "vboxdrv is not loaded", false,
       "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
      {"no job file", [](StartupTest& t) { unlink(t.slot_.path("vbox_job.xml").c_str()); },
       ENDING::FINISH, E_FOPEN, "", false, "ERROR: Cannot parse job file: -108"},
      {"memory below 4 MB", with_memory("3.5"), ENDING::FINISH, E_INVALID_PARAMETER, "", false,
       "ERROR: Job file value of memory_size_mb is unusable: 3.500000 (a VM needs at least 4 MB)."},
      {"negative memory", with_memory("-512"), ENDING::FINISH, E_INVALID_PARAMETER, "", false,
       "ERROR: Job file value of memory_size_mb is unusable: -512.000000"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    clear_status();
    // A new environment drops the ending and the init data of the case before, so the result name
    // has to be filled in again. The VM object is kept, which is why its results, calls and
    // version are reset one by one below.
    env_ = FAKE_ENV();
    bounded_copy(env_.init_data.result_name, "job_42_0", sizeof(env_.init_data.result_name));
    vm_.results.clear();
    vm_.calls.clear();
    vm_.hypervisor_version = "7.1.4";
    // Must come before the case's own step: it brings back the job file that "no job file" deletes
    // and undoes the memory sizes, and the step may then replace it.
    write_job("");
    c.setup(*this);
    lib_test::StderrCapture capture;
    EXPECT_EQ(start(), START_ENDED);
    std::string text = capture.text();
    EXPECT_EQ(env_.ending.kind, c.kind);
    EXPECT_EQ(env_.ending.status, c.status);
    EXPECT_EQ(env_.ending.text, c.text);
    EXPECT_EQ(env_.ending.notice, c.notice);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Holds for the whole table: each of these checks comes before vm.run, so a start that fails
    // one must not have launched a VM.
    EXPECT_FALSE(vm_.called("run"));
  }
}

// The refused versions are searched for as text within the reported version. "4.3.2" shares its
// first two numbers with the refused "4.3.0" but does not contain it, so the start goes on.
TEST_F(StartupTest, VersionThatOnlyLooksOldPasses) {
  vm_.hypervisor_version = "4.3.2";
  EXPECT_EQ(start(), START_MAIN_LOOP);
}

TEST_F(StartupTest, TimeAlreadyUpRemovesARegisteredVmOfTheJob) {
  write_job("<job_duration>3600</job_duration>\n");
  write_checkpoint("3600.5", "10");
  EXPECT_EQ(start(), START_TIME_UP);
  // The full list is compared, so this also proves that no run was recorded. The hypervisor checks
  // come first because the time limit is looked at only after the job file and the checkpoint have
  // been read.
  EXPECT_EQ(vm_.calls, std::vector<std::string>(
                           {"initialize", "check_host_ready", "check_registration", "cleanup"}));
  EXPECT_EQ(vm_.machine_name, vm_.master_name);

  vm_.calls.clear();
  // A nonzero result means no VM of this name is registered, and leave_time_limit_exceeded then
  // skips the cleanup.
  vm_.results["check_registration"] = E_NOT_FOUND;
  EXPECT_EQ(start(), START_TIME_UP);
  EXPECT_FALSE(vm_.called("cleanup"));

  vm_.calls.clear();
  // The limit is a strict comparison: 3600.5 is greater than 3600 and ends the job, while exactly
  // 3600 is not and still gets a start, here with a restore because the CPU time is 10.
  write_checkpoint("3600", "10");
  EXPECT_EQ(start(), START_MAIN_LOOP);
  EXPECT_TRUE(vm_.called("run restore"));
}

TEST_F(StartupTest, UnusableCheckpointCountsAsNone) {
  static const struct {
    const char* elapsed;
    const char* cpu;
    bool restore;
  } cases[] = {
      {"100", "0.5", true},
      {"nan", "5", false},
      {"100", "-1", false},
      {"inf", "5", false},
      {"-3", "5", false},
      {"100", "0", false},
      // Longer than ten years: no run lasts that long.
      {"315576001", "5", false},
      {"100", "1e300", false},
      {"315576000", "315576000", true},
  };
  // One bad value discards the other as well: with "nan" and "5" the CPU time alone would ask for
  // a restore, yet none is expected. The pair "100" and "0" is a valid checkpoint that merely has
  // no CPU time to restore. The upper limit is inclusive: 315576000 seconds, ten years of 365.25
  // days, is accepted and one second more is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.elapsed) + " " + c.cpu);
    vm_.calls.clear();
    st_ = DRIVER_STATE();
    write_checkpoint(c.elapsed, c.cpu);
    ASSERT_EQ(start(), START_MAIN_LOOP);
    EXPECT_EQ(vm_.called("run restore"), c.restore);
    // Whatever the file held, the state must end up with usable times, since the later steps
    // compare them and write them to the next checkpoint.
    EXPECT_TRUE(isfinite(st_.elapsed_time) && st_.elapsed_time >= 0);
    EXPECT_TRUE(isfinite(st_.cpu_time) && st_.cpu_time >= 0);
  }
}

TEST_F(StartupTest, PortsFromJobAndCheckpoint) {
  static const struct {
    int job_port, checkpoint_port, checkpoint_rdp;
    int host_port, rdp;
  } cases[] = {
      {8080, 0, 0, 8080, 0},  // a fixed port survives a first start
      {8080, 40001, 5901, 40001, 5901},
      {70000, 0, 0, 0, 0},  // out of range: choose one
      {8080, 99999, -4, 8080, 0},
  };
  // A valid port in the checkpoint wins over the job's: 40001 replaces 8080. An invalid one, such
  // as 99999 or -4, counts as absent, so the job's 8080 stays and the remote desktop port is 0.
  // Both checkpoint times are 0, which shows that ports are taken over even when the VM is not
  // restored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_port);
    st_ = DRIVER_STATE();
    write_job("<pf_host_port>" + std::to_string(c.job_port) + "</pf_host_port>\n");
    write_checkpoint("0", "0", c.checkpoint_port, c.checkpoint_rdp);
    vm_.pf_host_port = 0;
    ASSERT_EQ(start(), START_MAIN_LOOP);
    EXPECT_EQ(vm_.pf_host_port, c.host_port);
    EXPECT_EQ(vm_.remote_desktop_port, c.rdp);
    // The port in use must go into the new checkpoint, because that is where the next start looks
    // for it.
    EXPECT_EQ(st_.checkpoint.webapi_port, c.host_port);
  }
}

TEST_F(StartupTest, JobNumbersThatAreNotFiniteKeepDefaults) {
  // Written whole instead of through write_job, whose 512 MB would precede the nan. The start
  // still succeeds with a memory size of 0, so 0 passes the check that refuses 3.5 in
  // StartupChecks.
  slot_.write("vbox_job.xml",
              "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>nan</memory_size_mb>\n"
              "<job_duration>inf</job_duration>\n"
              "<minimum_checkpoint_interval>nan</minimum_checkpoint_interval>\n</vbox_job>\n");
  ASSERT_EQ(start(), START_MAIN_LOOP);
  EXPECT_EQ(vm_.memory_size_mb, 0);
  EXPECT_EQ(vm_.job_duration, 0);
  EXPECT_EQ(vm_.minimum_checkpoint_interval, 600);
  EXPECT_NE(log().find("ERROR: Job file value of job_duration is not a number"), std::string::npos);
}

TEST_F(StartupTest, JobNumbersOutOfRangeAreMended) {
  static const struct {
    const char* element;
    double duration, interval;
    const char* line;
  } cases[] = {
      {"<job_duration>-5</job_duration>", 0, 600,
       "ERROR: Job file value of job_duration is negative (-5.000000); using 0.000000."},
      {"<minimum_checkpoint_interval>-1e308</minimum_checkpoint_interval>", 0, 0,
       "outside 0 to 2147483647 seconds; using 0."},
      {"<minimum_checkpoint_interval>1e12</minimum_checkpoint_interval>", 0, 2147483647,
       "outside 0 to 2147483647 seconds; using 2147483647."},
  };
  // Mending matters for the duration: a limit of -5 left in place would be nonzero and below an
  // elapsed time of 0, so the job would end as out of time before it began. As 0 it means no
  // limit. The interval is clamped to the nearer end of its range: -1e308 becomes 0 and 1e12
  // becomes 2147483647.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    lib_test::StderrCapture capture;
    write_job(std::string(c.element) + "\n");
    ASSERT_EQ(start(), START_MAIN_LOOP);
    EXPECT_EQ(vm_.job_duration, c.duration);
    EXPECT_EQ(vm_.minimum_checkpoint_interval, c.interval);
    EXPECT_NE(capture.text().find(c.line), std::string::npos);
  }
}

TEST_F(StartupTest, CpuCountAndMemory) {
  static const struct {
    double ncpus, nthreads, memory_option;
    const char* cpus;
    double memory;
  } cases[] = {
      {1, 2.5, 0, "3", 512},
      {4, 0.5, 0, "1", 512},
      {1, 0, 0, "1", 512},
      {4, 0, 1000.2, "4", 1001},
  };
  // An option of 0 means it was not given, leaving the client's CPU count or the job's 512 MB. A
  // given value wins and fractions go up: 2.5 threads become 3 CPUs, 0.5 becomes 1 even though the
  // client offers 4, and 1000.2 MB becomes 1001.
  for (const auto& c : cases) {
    APP_INIT_DATA aid;
    aid.ncpus = c.ncpus;
    SCRIPTED_VM vm;
    vm.memory_size_mb = 512;
    choose_cpu_count(vm, aid, c.nthreads);
    choose_memory(vm, c.memory_option);
    EXPECT_EQ(vm.cpu_count_text, c.cpus) << c.ncpus << " " << c.nthreads;
    EXPECT_EQ(vm.memory_size_mb, c.memory);
  }
}

TEST_F(StartupTest, StandaloneKeepsScratchInTheSlotAndShowsTheWindow) {
  env_.standalone = true;
  env_.init_data.project_dir[0] = 0;
  write_job("<enable_shared_directory/>\n<enable_floppyio/>\n");
  ASSERT_EQ(start({"--vmimage", "2"}), START_MAIN_LOOP);
  EXPECT_EQ(vm_.master_name, "tavix_standalone");
  // The --vmimage 2 passed above has no effect in standalone mode; under a client the same option
  // selects a numbered image, as the test of a normal start shows.
  EXPECT_EQ(vm_.disk_image_file, "vm_image.vdi");
  EXPECT_EQ(vm_.floppy_image_file, "vm_floppy.img");
  EXPECT_FALSE(vm_.run_headless);
  EXPECT_EQ(vm_.scratch_dir, slot_.dir() + "/scratch");
  struct stat sb;
  // The path alone would not prove that the directory was made, so its existence is checked on
  // disk too.
  EXPECT_EQ(stat(slot_.path("scratch").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

// A name that cannot be copied does not stop the job: the start still reaches the main loop. A
// file already in shared keeps its content, so what is there from an earlier run survives a
// restart.
TEST_F(StartupTest, CopyToSharedSkipsUnsafeAndExistingNames) {
  write_job(
      "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
      "<copy_to_shared>../outside</copy_to_shared>\n<copy_to_shared>kept</copy_to_shared>\n");
  slot_.write("input.dat", "data");
  slot_.write("kept", "new");
  ASSERT_EQ(mkdir(slot_.path("shared").c_str(), 0755), 0);
  slot_.write("shared/kept", "old");
  ASSERT_EQ(start(), START_MAIN_LOOP);
  EXPECT_EQ(slot_.read("shared/input.dat"), "data");
  EXPECT_EQ(slot_.read("shared/kept"), "old");
  std::string text = log();
  EXPECT_NE(text.find("Successfully copied 'input.dat' to the shared directory."),
            std::string::npos);
  EXPECT_NE(text.find("ERROR: Ignoring unsafe file name for copy_to_shared: '../outside'"),
            std::string::npos);
}

TEST_F(StartupTest, CopyToSharedDoesNotWriteThroughAPlantedLink) {
  write_job(
      "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
      "<copy_to_shared>sub/deep.dat</copy_to_shared>\n");
  slot_.write("input.dat", "data");
  ASSERT_EQ(mkdir(slot_.path("sub").c_str(), 0755), 0);
  slot_.write("sub/deep.dat", "deep");
  lib_test::TempDir outside;
  ASSERT_TRUE(lib_test::write_file(outside / "victim", "precious"));
  ASSERT_EQ(mkdir(slot_.path("shared").c_str(), 0755), 0);
  // A file link at the name, and a directory link on the way to the other.
  ASSERT_EQ(symlink((outside / "victim").c_str(), slot_.path("shared/input.dat").c_str()), 0);
  // If the copy followed this link, sub/deep.dat would be created in the outside directory; the
  // stat below shows that it was not.
  ASSERT_EQ(symlink(outside.path().c_str(), slot_.path("shared/sub").c_str()), 0);
  ASSERT_EQ(start(), START_MAIN_LOOP);
  EXPECT_EQ(lib_test::read_file(outside / "victim"), "precious");
  struct stat sb;
  EXPECT_NE(stat((outside / "deep.dat").c_str(), &sb), 0);
  EXPECT_NE(log().find("Failed to copy 'sub/deep.dat' to the shared directory."), std::string::npos)
      << log();
  // For input.dat the test asks just that no success is logged and that the link's target keeps
  // its content; the wording of any other message is left open.
  EXPECT_EQ(log().find("Successfully copied 'input.dat'"), std::string::npos);
}

// Absolute paths and paths that climb out through ".." are refused, also when the ".." comes after
// a harmless first part as in a/../../progress. A single-valued setting becomes empty, whereas a
// list loses just the bad entry. Subdirectories are allowed, so out/up.dat stays.
TEST_F(StartupTest, UnsafeGuestFileNamesAreDroppedAndLogged) {
  write_job(
      "<completion_trigger_file>/etc/passwd</completion_trigger_file>\n"
      "<temporary_exit_trigger_file>../later</temporary_exit_trigger_file>\n"
      "<fraction_done_filename>a/../../progress</fraction_done_filename>\n"
      "<trickle_trigger_file>ok.xml</trickle_trigger_file>\n"
      "<trickle_trigger_file>../../t.xml</trickle_trigger_file>\n"
      "<intermediate_upload_file>/tmp/up</intermediate_upload_file>\n"
      "<intermediate_upload_file>out/up.dat</intermediate_upload_file>\n");
  ASSERT_EQ(start(), START_MAIN_LOOP);
  EXPECT_EQ(vm_.completion_trigger_file, "");
  EXPECT_EQ(vm_.temporary_exit_trigger_file, "");
  EXPECT_EQ(vm_.fraction_done_filename, "");
  EXPECT_EQ(vm_.trickle_trigger_files, std::vector<std::string>{"ok.xml"});
  ASSERT_EQ(vm_.intermediate_upload_files.size(), 1u);
  EXPECT_EQ(vm_.intermediate_upload_files[0].file_name, "out/up.dat");
  const std::string text = log();
  for (const char* line :
       {"ERROR: Ignoring unsafe file name for completion_trigger_file: '/etc/passwd'",
        "ERROR: Ignoring unsafe file name for temporary_exit_trigger_file: '../later'",
        "ERROR: Ignoring unsafe file name for fraction_done_filename: 'a/../../progress'",
        "ERROR: Ignoring unsafe file name for trickle_trigger_file: '../../t.xml'",
        "ERROR: Ignoring unsafe file name for intermediate_upload_file: '/tmp/up'"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(StartupTest, RegisterOnlyKeepsTheRegisteredVm) {
  // Makes vm.run return an error code, the path on which start_job hands over to
  // classify_run_failure. With --register_only the process must finish with that same code and
  // leave the VM registered.
  vm_.results["run"] = E_FOPEN;
  EXPECT_EQ(start({"--register_only"}), START_ENDED);
  EXPECT_TRUE(vm_.register_only_mode);
  EXPECT_FALSE(vm_.called("cleanup"));
  EXPECT_EQ(env_.ending.kind, ENDING::FINISH);
  EXPECT_EQ(env_.ending.status, E_FOPEN);
}

TEST_F(StartupTest, VmThatNeverComesOnlineRunsOutTheWait) {
  // Without the poll hook is_online keeps the false from SetUp, so the wait loop runs until its
  // deadline.
  vm_.on_poll = nullptr;
  // The report before the loop and the first repeat inside it both fail; the second repeat
  // succeeds and clears pid_report_pending. Those three and the one on the way out make the four
  // process ids expected below.
  env_.progress_ex_results = {E_WRITE, E_WRITE};
  const double t0 = env_.wall;
  EXPECT_EQ(start(), START_ENDED);
  // The deadline is 300 seconds after the first report, checked after each sleep of one second, so
  // the wait ends just past it. The upper bound leaves some room for the steps that end the
  // process.
  EXPECT_GE(env_.wall - t0, 300);
  EXPECT_LT(env_.wall - t0, 320);
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  EXPECT_EQ(env_.ending.text, "VM Hypervisor failed to enter an online state in a timely fashion.");
  EXPECT_TRUE(vm_.called("report_hypervisor_logs"));
  EXPECT_FALSE(vm_.called("cleanup"));
  // The process id went again until the client took it (and once more on
  // the way out).
  EXPECT_EQ(env_.reported_pids, std::vector<int>({4321, 4321, 4321, 4321}));
}

TEST_F(StartupTest, RunFailureGoesThroughThePolicy) {
  // A run given up because the client wants to stop is not a failed job: it must end as TEMPORARY,
  // so that the job can be started again, and not as FINISH with an error code.
  vm_.results["run"] = RUN_CLIENT_STOPPED;
  EXPECT_EQ(start(), START_ENDED);
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  EXPECT_EQ(env_.ending.text, "VM environment needed to be cleaned up.");
}

}  // namespace
}  // namespace driver_test
