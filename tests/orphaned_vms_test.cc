// VMs left running by a job the client gave up: guestkeeper killed (as at
// the client's time limit) and its slot removed (as when the client
// abandons the job). The VM runs on, registered as "<inaccessible>"; the
// next guestkeeper to start, in another slot, powers it off and removes it,
// and touches no VM whose folder is still there.
#include <signal.h>

#include <map>
#include <set>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/registry.h"
#include "lib/md5.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

// A guest that computes until it is powered off.
const char kComputingGuest[] = "boot 1\ncompute 100000\n";
// A guest that completes at once with status 0.
const char kCompletingGuest[] = "boot 1\nwrite shared/done \"0\\n1\\ndone\\n\"\nidle\n";
const char kCompletingJob[] =
    "  <enable_shared_directory>1</enable_shared_directory>\n"
    "  <completion_trigger_file>done</completion_trigger_file>\n";

class OrphanedVmsTest : public E2ETest {
 protected:
  static std::string vm_name(const std::string& job) {
    return "tavix_" + md5_string(job + "_0").substr(0, 16);
  }

  std::string report(int slot) {
    return lib_test::read_file(work_ + "/report_" + std::to_string(slot) + ".json");
  }

  // Jobs computing in `slots`, each guestkeeper SIGKILLed once its VM runs
  // and its slot then removed. Returns each orphan's UUID by VM name.
  std::map<std::string, std::string> make_orphans(const std::vector<int>& slots) {
    std::vector<SPAWNED_CHILD> clients;
    for (int slot : slots) {
      clients.push_back(start_job_in_slot("orphan_" + std::to_string(slot), slot, "",
                                          kComputingGuest,
                                          {"--at", "vm+5:kill", "--max-restarts", "0"}));
    }
    for (const SPAWNED_CHILD& c : clients) wait_child(c.pid);
    for (int slot : slots) emu::remove_tree(slot_path(slot));
    std::map<std::string, std::string> orphans;
    emu::Session s(home_);
    for (const auto& m : s.machines) {
      for (int slot : slots) EXPECT_NE(m.cfg_file.find(slot_path(slot) + "/"), 0u) << m.name;
    }
    EXPECT_EQ(s.inaccessible.size(), slots.size()) << "orphans registered, inaccessible";
    for (const auto& m : s.inaccessible) {
      EXPECT_TRUE(emu::process_alive(m.pid)) << "an orphan's VM runs on";
      for (int slot : slots) {
        if (m.cfg_file.find(slot_path(slot) + "/") == 0) {
          orphans[vm_name("orphan_" + std::to_string(slot))] = m.uuid;
        }
      }
    }
    EXPECT_EQ(orphans.size(), slots.size());
    return orphans;
  }

  std::string removal_line(const std::string& name, const std::string& uuid, int slot) {
    return "Removed orphaned VM " + name + " (virtualbox " + uuid + ") whose folder " +
           slot_path(slot) + "/" + name +
           " is gone: powered off, deregistered, its media closed.\n";
  }

  // The VM names and UUIDs the record holds.
  std::set<std::string> recorded() {
    std::set<std::string> out;
    const std::string text = lib_test::read_file(home_ + "/guestkeeper_vms.json");
    for (size_t at = text.find("\"name\": \""); at != std::string::npos;
         at = text.find("\"name\": \"", at + 1)) {
      out.insert(text.substr(at + 9, text.find('"', at + 9) - at - 9));
    }
    return out;
  }
};

// The orphan is removed by the next job, in another slot, with its line;
// the neighbours' running and paused VMs are left as they were.
TEST_F(OrphanedVmsTest, NextJobRemovesTheOrphanAndLeavesNeighboursAlone) {
  const std::string end_neighbours = root_ / "end_neighbours";
  SPAWNED_CHILD running = start_job_in_slot("running", 1, "", "boot 1\nidle\n",
                                            {"--at", "file=" + end_neighbours + ":abort"});
  SPAWNED_CHILD paused =
      start_job_in_slot("paused", 2, "", "boot 1\nidle\n",
                        {"--at", "vm+2:suspend", "--at", "file=" + end_neighbours + ":abort"});
  // Their own start-ups, sweeps included, are over once their loops run:
  // the first pass rereads the preferences, unless the suspension came
  // first (a suspended pass does not get that far).
  for (int slot : {1, 2}) {
    const std::string log = slot_path(slot) + "/stderr.txt";
    bool looping = false;
    for (int i = 0; i < 2400 && !looping; ++i) {
      const std::string text = lib_test::read_file(log);
      looping = text.find("Preference change detected") != std::string::npos ||
                text.find("Client request: suspend;") != std::string::npos;
      if (!looping) usleep(50000);
    }
    ASSERT_TRUE(looping) << lib_test::read_file(log);
  }
  std::map<std::string, int> neighbour_pids;
  for (int i = 0; i < 600 && neighbour_pids.size() < 2; ++i) {
    emu::Session s(home_);
    emu::Machine* r = s.find(vm_name("running"));
    emu::Machine* p = s.find(vm_name("paused"));
    if (r && p && r->state == "running" && p->state == "paused") {
      neighbour_pids = {{r->name, r->pid}, {p->name, p->pid}};
    }
    if (neighbour_pids.size() < 2) usleep(50000);
  }
  ASSERT_EQ(neighbour_pids.size(), 2u) << "neighbours running and paused";

  const std::map<std::string, std::string> orphans = make_orphans({3});
  ASSERT_EQ(orphans.size(), 1u);
  const std::string orphan = orphans.begin()->first, uuid = orphans.begin()->second;
  EXPECT_EQ(recorded(), (std::set<std::string>{vm_name("running"), vm_name("paused"), orphan}));

  wait_child(start_job_in_slot("next", 4, kCompletingJob, kCompletingGuest, {}).pid);
  EXPECT_NE(report(4).find("\"finish_status\": 0,"), std::string::npos) << report(4);
  const std::string log = lib_test::read_file(slot_path(4) + "/stderr.txt");
  EXPECT_EQ(count(log, "Removed orphaned VM "), 1) << log;
  EXPECT_EQ(count(log, removal_line(orphan, uuid, 3)), 1) << log;

  {
    emu::Session s(home_);
    EXPECT_TRUE(s.inaccessible.empty()) << "the orphan is deregistered";
    for (const auto& n : neighbour_pids) {
      emu::Machine* m = s.find(n.first);
      ASSERT_NE(m, nullptr) << n.first;
      EXPECT_EQ(m->pid, n.second) << n.first;
      EXPECT_TRUE(emu::process_alive(m->pid)) << n.first;
      EXPECT_EQ(m->state, n.first == vm_name("running") ? "running" : "paused");
    }
    for (const auto& md : s.media) {
      EXPECT_EQ(md.path.find(slot_path(3) + "/"), std::string::npos) << "orphan medium closed";
    }
  }
  EXPECT_EQ(vm_processes(home_).size(), 2u) << "the orphan's VM process is gone";
  EXPECT_EQ(recorded(), (std::set<std::string>{vm_name("running"), vm_name("paused")}));
  // Nothing the sweeper ran named a neighbour.
  const std::string replay = lib_test::read_file(slot_path(4) + "/vbox_replay.txt");
  for (const auto& n : neighbour_pids) EXPECT_EQ(replay.find(n.first), std::string::npos);

  ASSERT_TRUE(lib_test::write_file(end_neighbours, ""));
  wait_child(running.pid);
  wait_child(paused.pid);
  EXPECT_TRUE(recorded().empty()) << "cleaned up, forgotten";
}

// Sixteen jobs starting at once: each orphan is removed by exactly one of
// them, every job ends with its own verdict (none lost its VM to another's
// sweep), and nothing is left.
TEST_F(OrphanedVmsTest, SixteenStartsAtOnceRemoveEachOrphanOnce) {
  const std::map<std::string, std::string> orphans = make_orphans({1, 2, 3});
  ASSERT_EQ(orphans.size(), 3u);
  constexpr int kFirst = 10, kJobs = 16;
  std::vector<SPAWNED_CHILD> clients;
  for (int slot = kFirst; slot < kFirst + kJobs; ++slot) {
    clients.push_back(start_job_in_slot("job_" + std::to_string(slot), slot, kCompletingJob,
                                        kCompletingGuest, {}));
  }
  for (const SPAWNED_CHILD& c : clients) wait_child(c.pid);
  std::string logs;
  for (int slot = kFirst; slot < kFirst + kJobs; ++slot) {
    EXPECT_NE(report(slot).find("\"finish_status\": 0,"), std::string::npos)
        << slot << report(slot);
    logs += lib_test::read_file(slot_path(slot) + "/stderr.txt");
  }
  EXPECT_EQ(count(logs, "Removed orphaned VM "), 3) << logs;
  EXPECT_EQ(count(logs, "Could not remove orphaned VM"), 0) << logs;
  for (int slot : {1, 2, 3}) {
    const std::string name = vm_name("orphan_" + std::to_string(slot));
    EXPECT_EQ(count(logs, removal_line(name, orphans.at(name), slot)), 1) << name;
  }
  EXPECT_TRUE(recorded().empty());
  // TearDown: no VM process, nothing registered (inaccessible or not).
}

}  // namespace
}  // namespace e2e
