/*
 * Runs the real main_loop_pass against a scripted VM and a slot directory, and checks on which
 * pass, with what status and after which calls the guest's files or the VM's state end the job.
 * The table test changes the files and the VM from inside the VM's poll, which the pass makes
 * before it looks at either, so a change scripted for pass N is already visible to pass N. The
 * second test uses the fixture's own VM and state to check which times are charged and which reach
 * the saved checkpoint.
 */
#include "driver/loop_endings.h"

#include <sys/stat.h>

#include "driver/driver_test_support.h"
#include "driver/failure_policy.h"

namespace driver_test {
namespace {

class LoopEndingsTest : public DriverTest {};

// Puts the VM into a stopped state with the flags that go with it. Any name other than "saved" and
// "poweroff" leaves is_state_known false, which is how "teleporting" stands for a state the
// controller cannot place.
void vm_off(SCRIPTED_VM& vm, const char* state) {
  vm.is_online = false;
  vm.vm_state = state;
  vm.is_saved = std::string(state) == "saved";
  vm.is_state_known = vm.is_saved || std::string(state) == "poweroff";
}

// How the guest's files and the VM's state end the job, pass by pass:
// each case scripts what pass N finds (its shared/ file, its VM state).
TEST_F(LoopEndingsTest, GuestFilesAndVmStates) {
  using SCRIPT = std::function<void(int pass, SCRIPTED_VM&, lib_test::ScopedSlot&)>;
  struct CASE {
    const char* name;
    SCRIPT script;
    int passes;  // the pass that ends the job
    ENDING::KIND kind;
    // The exit status for a FINISH ending, the delay in seconds before the restart for a TEMPORARY
    // one.
    int status;
    const char* text;  // message or reason; nullptr: none
    // Looked for as a substring of the captured log, so a fragment of the line is enough.
    const char* line;
    std::vector<std::string> calls;      // made, in this order
    std::vector<std::string> not_calls;  // never made
  };
  const CASE cases[] = {
      {"completion file truncated, then written",
       [](int pass, SCRIPTED_VM&, lib_test::ScopedSlot& slot) {
         if (pass == 1) slot.write("shared/done", "");
         // The content changes on pass 2, so the file is first seen unchanged, and acted on, at
         // pass 3.
         if (pass == 2) slot.write("shared/done", "1\n1\nThe job FAILED");
       },
       3,
       ENDING::FINISH,
       1,
       "The job FAILED",
       "VM Completion Message: The job FAILED.",
       {"cleanup"},
       {}},
      {"completion file without a status for a minute",
       [](int pass, SCRIPTED_VM&, lib_test::ScopedSlot& slot) {
         // The first line is no number. The file is seen at pass 1 and given 60 more passes of
         // about a second, hence the end at pass 61.
         if (pass == 1) slot.write("shared/done", "done\n");
       },
       61,
       ENDING::FINISH,
       FINISH_COMPLETION_FILE_UNUSABLE,
       nullptr,
       "ERROR: VM Completion File has no exit status on its first line ('done'); the job ends "
       "with status 207.",
       {"cleanup"},
       {}},
      {"completion file written, VM powered off at once",
       [](int pass, SCRIPTED_VM& vm, lib_test::ScopedSlot& slot) {
         // A stopped guest can no longer be writing, so the file is acted on in the same pass
         // instead of one pass later.
         if (pass == 3) {
           slot.write("shared/done", "3");
           vm_off(vm, "poweroff");
         }
       },
       3,
       ENDING::FINISH,
       3,
       nullptr,
       "VM Completion File Detected.",
       {"cleanup"},
       {}},
      {"VM powered off with an empty completion file",
       [](int pass, SCRIPTED_VM& vm, lib_test::ScopedSlot& slot) {
         if (pass == 2) {
           slot.write("shared/done", "");
           vm_off(vm, "poweroff");
         }
       },
       2,
       ENDING::FINISH,
       FINISH_COMPLETION_FILE_UNUSABLE,
       nullptr,
       "the job ends with status 207.",
       {"cleanup"},
       {}},
      {"VM powered off without its completion file: one more look",
       [](int pass, SCRIPTED_VM& vm, lib_test::ScopedSlot&) {
         // Pass 2 finds the VM off and no file, and returns true with the VM not online; pass 3
         // looks once more and ends the job as aborted.
         if (pass == 2) vm_off(vm, "poweroff");
       },
       3,
       ENDING::FINISH,
       FINISH_ABORTED,
       nullptr,
       "VM Premature Shutdown Detected.",
       {"report_hypervisor_logs", "cleanup"},
       {}},
      {"the file shows in the pass after the stop",
       [](int pass, SCRIPTED_VM& vm, lib_test::ScopedSlot& slot) {
         if (pass == 2) vm_off(vm, "poweroff");
         if (pass == 3) slot.write("shared/done", "0\n0\n");
       },
       3,
       ENDING::FINISH,
       0,
       nullptr,
       "VM Completion File Detected.",
       {"cleanup"},
       {}},
      {"empty temporary-exit file",
       [](int pass, SCRIPTED_VM&, lib_test::ScopedSlot& slot) {
         if (pass == 1) slot.write("shared/later", "");
       },
       2,
       ENDING::TEMPORARY,
       0,
       nullptr,
       "VM Temporary Exit File Detected.",
       {"create_snapshot", "poweroff"},
       {}},
      {"VM saved by another application",
       [](int pass, SCRIPTED_VM& vm, lib_test::ScopedSlot&) {
         // The state is known and already holds the guest's work, so the job ends in this same
         // pass and the VM is neither removed, powered off nor snapshotted.
         if (pass == 4) vm_off(vm, "saved");
       },
       4,
       ENDING::TEMPORARY,
       DEFAULT_RETRY_DELAY,
       "VM was saved by another application, resuming later.",
       "NOTE: VM was saved by another application.",
       {},
       {"cleanup", "poweroff", "create_snapshot"}},
      {"a state not known for 30 seconds",
       [](int pass, SCRIPTED_VM& vm, lib_test::ScopedSlot&) {
         // Passes that find the VM not online still sleep out their second, so 30 seconds from
         // pass 2 are over at pass 32.
         if (pass == 2) vm_off(vm, "teleporting");
       },
       32,
       ENDING::TEMPORARY,
       DEFAULT_RETRY_DELAY,
       "VM job unmanageable, restarting later.",
       "ERROR: VM has stayed in a state guestkeeper cannot manage ('teleporting') for 30 seconds",
       {"reset_vm_priority", "poweroff"},
       {"cleanup"}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    clear_status();
    // The environment is shared by the cases: an ending left from the previous one would keep the
    // loop below from running at all.
    env_.ending = ENDING();
    SCRIPTED_VM vm;
    vm.env = &env_;
    vm.is_online = true;
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    lib_test::ScopedSlot slot;
    ASSERT_EQ(mkdir(slot.path("shared").c_str(), 0755), 0);
    // The loop polls once per pass, so the poll count serves as the pass number.
    vm.on_poll = [&](SCRIPTED_VM& v) { c.script(v.polls, v, slot); };
    DRIVER_STATE st;
    lib_test::StderrCapture capture;
    int passes = 0;
    // The limit stops a case that never ends; it lies well above the longest one, 61 passes.
    while (passes < 200 && env_.ending.kind == ENDING::NONE) {
      passes++;
      if (!main_loop_pass(st, vm)) break;
    }
    const std::string text = capture.text();
    EXPECT_EQ(passes, c.passes) << text;
    expect_ending(env_.ending, c.kind, c.status, c.text);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    expect_calls_in_order(vm, c.calls);
    for (const std::string& call : c.not_calls) EXPECT_FALSE(vm.called(call)) << call;
  }
}

// The saved VM's work is kept: the checkpoint holds the times up to now
// (the next start resumes the saved state); a state that is not known is
// no running time.
TEST_F(LoopEndingsTest, SavedVmKeepsItsTimesAndUnknownStatesCountNone) {
  vm_.cpu = 40;
  // CPU time is sampled on every tenth pass, so twelve passes are enough for the 40 seconds to be
  // in the state.
  for (int i = 0; i < 12; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  const double elapsed = st_.elapsed_time;
  vm_off(vm_, "teleporting");
  // Ten passes stay below the 30 seconds after which an unknown state ends the job, so they must
  // all return true.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.elapsed_time, elapsed);
  vm_off(vm_, "saved");
  EXPECT_FALSE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  EXPECT_EQ(env_.checkpoints_done, 1);
  VBOX_CHECKPOINT saved;
  // Parsed back from the saved checkpoint, since the values in st_ would not show that they were
  // written.
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, elapsed);
  EXPECT_EQ(saved.cpu_time, 40);
}

}  // namespace
}  // namespace driver_test
