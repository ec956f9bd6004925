// The guest language and interpreter, without a VM process.
#include "emulator/hypervisor/guest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "emulator/hypervisor/emu_util.h"
#include "lib/lib_test_util.h"

namespace emu {
namespace {

TEST(GuestProgram, ParsesProgramsAndRejectsBadLines) {
  Program p;
  std::string err;
  ASSERT_TRUE(
      parse_program("#!emu-guest\n# comment\n\nboot 2\ncompute 10\ncompute 2.5\n"
                    "write shared/a \"two words\\n\"\nshutdown\n",
                    p, err));
  ASSERT_EQ(p.code.size(), 5u);
  EXPECT_DOUBLE_EQ(p.total_compute, 12.5);
  EXPECT_EQ(p.code[3].args[1], "two words\n");
  EXPECT_EQ(p.code[3].line, 7);

  // p still holds the first program here, so this also checks that parsing clears it.
  ASSERT_TRUE(parse_program("VDI image bytes \x7f\x10", p, err));
  EXPECT_TRUE(p.code.empty()) << "anything but a program is an idle guest";

  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"dance 3", "line 2: unknown instruction 'dance'"},
      {"compute", "line 2: bad arguments for 'compute'"},
      {"compute -1", "line 2: bad arguments for 'compute'"},
      {"sleep soon", "line 2: bad arguments for 'sleep'"},
      {"write shared/x", "line 2: bad arguments for 'write'"},
      {"shutdown now", "line 2: bad arguments for 'shutdown'"},
      {"crash softly", "line 2: crash needs aborted or gurumeditation"},
  };
  for (const auto& c : cases) {
    // Cleared so that a message from the case before cannot satisfy the comparison.
    err.clear();
    EXPECT_FALSE(parse_program(std::string("#!emu-guest\n") + c.line + "\n", p, err)) << c.line;
    EXPECT_EQ(err, c.error) << c.line;
  }
}

// The fractions fit the six decimals of the text form and the byte counts are whole, so the values
// come back exactly. The tab in the name exercises escaping.
TEST(GuestProgram, StateRoundTrip) {
  GuestState s;
  s.pc = 7;
  s.part = 1.5;
  s.computed = 42.25;
  s.tx = 1234;
  s.rx = 99;
  s.seen_gen = 17;
  s.resumes = 3;
  s.progress_file = "shared/odd name\twith tab";
  GuestState back;
  ASSERT_TRUE(back.from_text(s.to_text()));
  EXPECT_EQ(back.pc, 7u);
  EXPECT_DOUBLE_EQ(back.part, 1.5);
  EXPECT_DOUBLE_EQ(back.computed, 42.25);
  EXPECT_DOUBLE_EQ(back.tx, 1234);
  EXPECT_DOUBLE_EQ(back.rx, 99);
  EXPECT_EQ(back.seen_gen, 17);
  EXPECT_EQ(back.resumes, 3);
  EXPECT_EQ(back.progress_file, s.progress_file);
  // Text without any '=' is not a state.
  EXPECT_FALSE(back.from_text("garbage"));
}

// Offers one share named "shared" and no floppy. With the slices used by GuestRun, 1000 * 0.01 *
// 100 gives 1000 network bytes a slice.
class FakeEnv : public GuestEnv {
 public:
  explicit FakeEnv(const std::string& share) : share_(share) {}
  std::string share_path(const std::string& name) override {
    return name == "shared" ? share_ : "";
  }
  void guest_log(const std::string& text) override { logs.push_back(text); }
  std::string floppy_path() override { return ""; }
  int cpu_cap() override { return 100; }
  bool cable_connected() override { return cable; }
  double net_rate() override { return 1000; }
  double time_scale() override { return 100; }  // one 10 ms slice is one guest second
  std::vector<std::string> logs;
  bool cable = true;

 private:
  std::string share_;
};

class GuestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the tests would write at the root of the file system, so setup stops
    // here.
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
  }

  // Runs slices until the guest reports an event or `max` slices passed.
  GuestEvent run(const std::string& text, GuestState& st, FakeEnv& env, int max = 1000) {
    // The program is parsed anew in each call and only st carries over, so a second call with the
    // same text and state continues the guest.
    Program p;
    std::string err;
    EXPECT_TRUE(parse_program(text, p, err)) << err;
    for (int i = 0; i < max; ++i) {
      GuestEvent ev = run_slice(p, st, env, 0.01);
      if (ev != GuestEvent::kNone) return ev;
    }
    // A finished or idle guest looks the same as one still busy: both use up all `max` slices.
    return GuestEvent::kNone;
  }

  lib_test::TempDir tmp_;
  std::string dir;
};

TEST_F(GuestRun, ComputeWritesProgressAndResumesFromState) {
  FakeEnv env(dir);
  GuestState st;
  const std::string prog =
      "#!emu-guest\nprogress shared/f.txt\ncompute 4\nlog \"half\"\ncompute 4\n"
      "write shared/sub/done \"0\\n\"\nwrite shared/../out \"x\"\nshutdown\n";
  // Four slices finish the first compute, and the fifth logs "half" and starts the second. That
  // leaves 5 of 8 guest seconds, so the file holds 0.625.
  EXPECT_EQ(run(prog, st, env, 5), GuestEvent::kNone);
  std::string f;
  ASSERT_TRUE(read_file(dir + "/f.txt", f));
  double mid = atof(f.c_str());
  EXPECT_GT(mid, 0.2);
  EXPECT_LT(mid, 0.8);

  // A copy of the state carries on where it was, as a restored snapshot does.
  GuestState copy;
  ASSERT_TRUE(copy.from_text(st.to_text()));
  EXPECT_EQ(run(prog, copy, env), GuestEvent::kShutdown);
  // The copy adds only the missing 3 seconds to the 5 it brought along. Starting over from zero
  // would end at 13.
  EXPECT_NEAR(copy.computed, 8, 0.05);
  ASSERT_TRUE(read_file(dir + "/f.txt", f));
  EXPECT_EQ(f, "1.000000\n");
  ASSERT_TRUE(read_file(dir + "/sub/done", f));
  EXPECT_EQ(f, "0\n");
  EXPECT_FALSE(file_exists(dir + "/../out"));
  // "half" appears once because the copy starts beyond that line. The refused write is logged, and
  // the guest still goes on to shutdown.
  EXPECT_EQ(env.logs, (std::vector<std::string>{"half", "Cannot write shared/../out"}));
}

// What comes after wait-resume happens only in a VM process that resumed
// the guest from a state saved while it waited, however long it waits.
TEST_F(GuestRun, WaitResumeEndsOnlyWhenAVmProcessResumesTheState) {
  FakeEnv env(dir);
  GuestState st;
  const std::string prog = "#!emu-guest\nwait-resume\nwrite shared/after \"1\"\nshutdown\n";
  EXPECT_EQ(run(prog, st, env, 200), GuestEvent::kNone);
  EXPECT_FALSE(file_exists(dir + "/after"));
  // The state as saved, resumed by the next VM process.
  GuestState resumed;
  ASSERT_TRUE(resumed.from_text(st.to_text()));
  // Stands in for the VM process, since run_slice itself never raises this count.
  resumed.resumes++;
  EXPECT_EQ(run(prog, resumed, env), GuestEvent::kShutdown);
  EXPECT_TRUE(file_exists(dir + "/after"));

  // A resume that happened before the guest reached the line does not count.
  GuestState earlier;
  earlier.resumes = 2;
  EXPECT_EQ(run(prog, earlier, env, 200), GuestEvent::kNone);
  // Arriving with 2 resumes sets the target to 3, so the guest is still on its first instruction
  // after 200 slices.
  EXPECT_EQ(earlier.pc, 0u);
}

TEST_F(GuestRun, NetworkWaitsForTheCableAndEndingsAreReported) {
  FakeEnv env(dir);
  env.cable = false;
  GuestState st;
  const std::string prog = "#!emu-guest\nsend 2500\nrecv 500\ncrash gurumeditation\n";
  // Slices pass without the cable, but the transfer does not advance.
  EXPECT_EQ(run(prog, st, env, 20), GuestEvent::kNone);
  EXPECT_EQ(st.tx, 0);
  env.cable = true;
  EXPECT_EQ(run(prog, st, env), GuestEvent::kGuru);
  // The third slice could carry 1000 bytes but only 500 are left, so the count is exact.
  EXPECT_DOUBLE_EQ(st.tx, 2500);
  EXPECT_DOUBLE_EQ(st.rx, 500);

  struct Case {
    const char* program;
    GuestEvent event;
  } cases[] = {
      {"#!emu-guest\ncrash aborted\n", GuestEvent::kAbort},
      {"#!emu-guest\noom\n", GuestEvent::kOutOfMemory},
      {"#!emu-guest\nboot 3\nshutdown\n", GuestEvent::kShutdown},
      {"#!emu-guest\nidle\nshutdown\n", GuestEvent::kNone},
      {"plain disk", GuestEvent::kNone},
  };
  // Each case gets a fresh state. "idle" jumps past the shutdown behind it, which is why that
  // program reports no event.
  for (const auto& c : cases) {
    GuestState s;
    EXPECT_EQ(run(c.program, s, env, 50), c.event) << c.program;
  }
}

}  // namespace
}  // namespace emu
