// The words a person types at the real binary: --version and --help answer
// on standard output and exit 0 before anything of a job starts, so they
// leave the directory they run in untouched; anywhere but first, the same
// word is only an unknown argument of the client's command line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/build_info.h"
#include "lib/lib_test_util.h"
#include "lib/spawn_process.h"

namespace {

const std::string kGuestkeeper = std::string(GK_BIN_DIR) + "/guestkeeper";

struct RUN {
  int wait_status = -1;
  std::string output;  // standard output and standard error together
};

RUN run_in(const std::string& dir, const std::vector<std::string>& argv) {
  RUN r;
  SPAWN_OPTIONS options;
  options.dir = dir;
  options.capture_output = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  if (spawn_process(argv, options, child, error_number) != 0) {
    ADD_FAILURE() << "could not start " << argv[0] << ": errno " << error_number;
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(child.output_fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "read: errno " << errno;
      break;
    }
    r.output.append(buf, n);
  }
  close(child.output_fd);
  r.wait_status = wait_child(child.pid);
  return r;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

TEST(ProgramWordsTest, VersionAndHelpAnswerAndExitZeroLeavingTheDirectoryAlone) {
  const std::string version_text = std::string("guestkeeper ") + program_version() +
                                   "\nsource revision " + source_revision() + "\n";
  static const struct {
    const char* word;
    const char* output_starts;  // nullptr: the version text, exactly
  } cases[] = {
      {"--version", nullptr},
      {"--help", "Usage: guestkeeper [OPTION...]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    lib_test::TempDir slot;
    ASSERT_FALSE(slot.path().empty());
    // Words after the first are ignored, as the client's unknown arguments are.
    RUN r = run_in(slot.path(), {kGuestkeeper, c.word, "--nthreads", "2"});
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status;
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 0);
    if (c.output_starts == nullptr) {
      EXPECT_EQ(r.output, version_text);
    } else {
      EXPECT_EQ(r.output.rfind(c.output_starts, 0), 0u) << r.output;
      EXPECT_NE(r.output.find("--version"), std::string::npos) << r.output;
    }
    // No log, lock, trace or exit marker: no part of a job ran.
    EXPECT_EQ(entries(slot.path()), std::vector<std::string>{});
  }
}

// A word one edit from a program word is a mistake: it says which word was
// meant and exits 2 before any part of a job runs.
TEST(ProgramWordsTest, MisspeltWordsAreRefusedWritingNothing) {
  static const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--check_job", "examples/vm-job"}, "unknown word --check_job; did you mean --check-job?"},
      {{"--verison"}, "unknown word --verison; did you mean --version?"},
      {{"--hepl"}, "unknown word --hepl; did you mean --help?"},
      {{"--explian", "logs"}, "unknown word --explian; did you mean --explain?"},
      {{"--jsn"}, "unknown word --jsn; did you mean --json?"},
      {{"--nthreads", "2", "--versio"}, "unknown word --versio; did you mean --version?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    lib_test::TempDir slot;
    ASSERT_FALSE(slot.path().empty());
    std::vector<std::string> argv = {kGuestkeeper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RUN r = run_in(slot.path(), argv);
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status;
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 2) << r.output;
    EXPECT_EQ(r.output,
              std::string("guestkeeper: ") + c.says + " (guestkeeper --help lists the words)\n");
    EXPECT_EQ(entries(slot.path()), std::vector<std::string>{});
  }
}

// Started at a terminal in a directory that is no slot, it says where it
// belongs instead of running a job there; in a slot it runs as always.
TEST(ProgramWordsTest, TerminalOutsideASlotIsToldWhereToRunIt) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  for (bool slot_files : {false, true}) {
    SCOPED_TRACE(slot_files);
    lib_test::TempDir dir;
    lib_test::TempDir empty_path;
    ASSERT_FALSE(dir.path().empty());
    if (slot_files) ASSERT_TRUE(lib_test::write_file(dir / "vbox_job.xml", "<vbox_job/>\n"));
    SPAWN_OPTIONS options;
    options.dir = dir.path();
    options.output_file = terminal;
    SPAWNED_CHILD child;
    int error_number = 0;
    // Without VBoxManage on PATH a job in a slot ends at once.
    ASSERT_EQ(spawn_process({"/usr/bin/env", "PATH=" + empty_path.path(), kGuestkeeper}, options,
                            child, error_number),
              0)
        << error_number;
    const int status = wait_child(child.pid);
    std::string shown;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (slot_files) {
      EXPECT_EQ(shown.find("slot directory"), std::string::npos) << shown;
      EXPECT_NE(lib_test::read_file(dir / "stderr.txt").find("starting"), std::string::npos);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 2);
      EXPECT_EQ(shown,
                "guestkeeper runs inside a TAVIX client's slot directory (vbox_job.xml, "
                "init_data.xml), and this directory holds neither: see guestkeeper --help, or "
                "scripts/run-job to run a job on the stand-ins.\r\n");
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    }
  }
  close(master);
}

// Three numbers joined by dots, as 7.7.1.
bool is_release_number(const std::string& text) {
  int numbers = 0;
  size_t at = 0;
  for (;;) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') at++;
    if (at == start) return false;
    if (++numbers == 3) return at == text.size();
    if (at == text.size() || text[at] != '.') return false;
    at++;
  }
}

// A full commit id, perhaps marked "-modified", or "unknown".
bool is_revision(std::string text) {
  if (text == "unknown") return true;
  const std::string modified = "-modified";
  if (text.size() > modified.size() &&
      text.compare(text.size() - modified.size(), modified.size(), modified) == 0) {
    text.resize(text.size() - modified.size());
  }
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ProgramWordsTest, VersionNamesARealVersionAndRevision) {
  // What a project team reads to match a binary to its source: the
  // project's version and a full commit id, never an empty or made-up text.
  EXPECT_TRUE(is_release_number(program_version())) << program_version();
  EXPECT_TRUE(is_revision(source_revision())) << source_revision();
  // The checks themselves tell good from bad.
  EXPECT_FALSE(is_release_number("7.7"));
  EXPECT_FALSE(is_release_number("7.7.1.2"));
  EXPECT_FALSE(is_release_number("7..1"));
  EXPECT_FALSE(is_revision(std::string(39, 'a')));
  EXPECT_FALSE(is_revision(std::string(40, 'g')));
  EXPECT_TRUE(is_revision(std::string(40, 'a') + "-modified"));
}

TEST(ProgramWordsTest, VersionAfterTheFirstArgumentIsNotAWord) {
  // With no VBoxManage to be found the job ends at once; what matters is
  // that --version, not first, did not answer.
  lib_test::TempDir slot;
  lib_test::TempDir empty_path;
  ASSERT_FALSE(slot.path().empty());
  RUN r = run_in(slot.path(), {"/usr/bin/env", "PATH=" + empty_path.path(), kGuestkeeper,
                               "--nthreads", "2", "--version"});
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status << "\n" << r.output;
  EXPECT_EQ(r.output.find("source revision"), std::string::npos) << r.output;
  EXPECT_NE(lib_test::read_file(slot / "stderr.txt").find("starting"), std::string::npos);
}

// A project team runs --explain where its logs are: it reads them and
// leaves everything as it was, the logs' access times included, and starts
// no part of a job in the directory it runs in.
TEST(ProgramWordsTest, ExplainReadsTheLogsAndChangesNothing) {
  lib_test::TempDir work;
  ASSERT_FALSE(work.path().empty());
  ASSERT_EQ(mkdir((work / "logs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work / "logs/job_1").c_str(), 0755), 0);
  const std::string log = work / "logs/job_1/stderr.txt";
  const std::string text =
      lib_test::read_file(std::string(GK_EXPLAIN_TESTDATA) + "/logs/guest-completed/stderr.txt");
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(lib_test::write_file(log, text));
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), old_times, 0), 0);
  lib_test::TempDir cwd;

  RUN r = run_in(cwd.path(), {kGuestkeeper, "--explain", work / "logs"});
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << r.output;
  EXPECT_NE(r.output.find(log + ": guest-completed, finish status 0; starts 1;"), std::string::npos)
      << r.output;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(lib_test::read_file(log), text);
  EXPECT_EQ(entries(work / "logs/job_1"), std::vector<std::string>{"stderr.txt"});
  EXPECT_EQ(entries(cwd.path()), std::vector<std::string>{});
}

}  // namespace
