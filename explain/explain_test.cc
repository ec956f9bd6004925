/*
 * Tests the --explain command from arguments to printed output, and the JSON string escaping on
 * its own. The explain helper calls run_explain in this process and captures both output streams
 * in memory. ExplainTreeTest builds a new directory tree for every test, with logs that end in
 * known ways beside broken, empty and unrelated files. The tests then compare exit status, text
 * and JSON with exact expectations, so a change of wording or field order in the report shows up
 * here.
 */
#include "explain/explain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "explain/explain_test_util.h"
#include "explain/json_text.h"
#include "lib/lib_test_util.h"

namespace {

using explain_test::fixture;

// Status starts at -1, which run_explain does not return, so a forgotten call cannot pass for
// success.
struct RESULT {
  int status = -1;
  std::string out, err;
};

// Puts the program name and "--explain" in front, because run_explain starts reading at argv[2].
// The argv pointers refer to the strings in args, so args must not change after they are taken.
RESULT explain(std::vector<std::string> args) {
  args.insert(args.begin(), {"guestkeeper", "--explain"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  char* out_text = nullptr;
  char* err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = open_memstream(&err_text, &err_size);
  RESULT r;
  r.status = run_explain(static_cast<int>(argv.size()), argv.data(), out, err);
  // open_memstream brings the buffer pointer and size up to date on a flush or close, so the
  // streams are closed before the text is copied. The buffers then belong to this function and are
  // freed below.
  fclose(out);
  fclose(err);
  r.out.assign(out_text, out_size);
  r.err.assign(err_text, err_size);
  free(out_text);
  free(err_text);
  return r;
}

// Splits at line ends, without an extra empty entry after a final one: "a\n\nb\n" gives "a", ""
// and "b". Text without a final line end still yields its last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// A tree as a project's download of returned results may look: logs at
// several depths, one cut short, garbage, an empty log, other files, and a
// link back up that must not be followed.
class ExplainTreeTest : public ::testing::Test {
 protected:
  // Parents come before children in the list, since mkdir creates one level at a time.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const std::string t = dir_ / "tree";
    for (const char* d : {"", "/a", "/a/slots", "/a/slots/0", "/a/slots/1", "/b", "/b/deep",
                          "/b/deep/er", "/c", "/d", "/e"}) {
      ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    }
    const std::string completed = fixture("guest-completed");
    put(t + "/a/slots/0/stderr.txt", completed);
    put(t + "/a/slots/1/stderr.txt", fixture("three-starts"));
    put(t + "/b/stderr.txt", fixture("hwaccel-disabled"));
    put(t + "/b/deep/er/stderr.txt", fixture("client-quit"));
    put(t + "/c/stderr.txt", "");
    put(t + "/c/notes.txt", completed);  // not a log's name
    // 12 bytes: two control bytes, the seven letters, two bytes that are not valid UTF-8, and a
    // line end. The second line has no line end, which covers a log cut off mid-line.
    put(t + "/d/stderr.txt", std::string("\x01\x02garbage\xff\xfe\n", 12) + "more garbage");
    // Half of a completed log loses its end, so this one has to come out as unknown.
    put(t + "/e/stderr.txt", completed.substr(0, completed.size() / 2));
    // Points from b back to the tree's root; following it would list logs twice or never finish.
    ASSERT_EQ(symlink("..", (t + "/b/up").c_str()), 0);
  }
  // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void.
  void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(lib_test::write_file(path, text)) << path;
  }
  lib_test::TempDir dir_;
};

TEST_F(ExplainTreeTest, EachLogThenTheSummaryByCount) {
  const std::string t = dir_ / "tree";
  RESULT r = explain({t});
  // Logs with an unknown ending still count as read, so the status is 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = lines(r.out);
  // The logs in the order of their names, each once.
  std::vector<std::string> files;
  // Verdict lines start with the tree's path; the indented last lines and the summary do not. The
  // file name is what precedes the first ": ".
  for (const std::string& line : out) {
    if (line.rfind(t, 0) == 0) files.push_back(line.substr(0, line.find(": ")));
  }
  // "deep" sorts before "stderr.txt", so the nested log of b comes first. notes.txt is absent
  // because of its name.
  EXPECT_EQ(files, (std::vector<std::string>{
                       t + "/a/slots/0/stderr.txt", t + "/a/slots/1/stderr.txt",
                       t + "/b/deep/er/stderr.txt", t + "/b/stderr.txt", t + "/c/stderr.txt",
                       t + "/d/stderr.txt", t + "/e/stderr.txt"}));
  EXPECT_NE(r.out.find(t + "/c/stderr.txt: unknown; starts 0; release not logged; VirtualBox not "
                           "logged\n  last lines:\n    (the log is empty)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(t + "/d/stderr.txt: unknown; starts 0; release not logged; VirtualBox not "
                           "logged\n  last lines:\n    | \\x01\\x02garbage\\xff\\xfe\n    | more "
                           "garbage\n"),
            std::string::npos)
      << r.out;
  // The three unknown logs are the empty, the garbage and the halved one: 3 / 7 = 42.9%. The two
  // endings with one log each are in order of name.
  const std::vector<std::string> summary = {
      "Summary of 7 logs",
      "     3  42.9%  unknown: The log does not say how the job ended (cut short, killed, or not "
      "written by guestkeeper): read its last lines.",
      "     2  28.6%  guest-completed: A status other than 0 is the guest's verdict: look at the "
      "guest's message and logs.",
      "     1  14.3%  client-quit: Nothing to do: the client stopped the job and restarts it.",
      "     1  14.3%  hwaccel-disabled: Nothing in the job can fix this except a guest that needs "
      "no acceleration. Tell the volunteer: Switch on VT-x (Intel) or AMD-V (AMD) in the "
      "computer's BIOS/UEFI settings.",
  };
  // Keeps the unsigned subtraction below from wrapping, and leaves room for the blank line at
  // first - 1.
  ASSERT_GE(out.size(), summary.size() + 1);
  const size_t first = out.size() - summary.size();
  EXPECT_EQ(out[first - 1], "");
  for (size_t i = 0; i < summary.size(); i++) EXPECT_EQ(out[first + i], summary[i]) << i;
}

TEST_F(ExplainTreeTest, JsonOneObjectPerLogThenTheSummary) {
  const std::string t = dir_ / "tree";
  RESULT r = explain({"--json", t + "/b/stderr.txt", t + "/c"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  // Two logs and a summary, with no blank line between them as the text form has.
  ASSERT_EQ(out.size(), 3u) << r.out;
  // The temporary directory's path is escaped like the program's own output, instead of being
  // assumed plain.
  std::string file_json;
  append_json_string(file_json, t + "/b/stderr.txt");
  // The release that made the fixture, from its release line.
  const std::string log = fixture("hwaccel-disabled");
  const std::string mark = "): Release: guestkeeper ";
  // The release is cut out of the fixture, from the end of the mark to the line end, so the test
  // holds when the fixture is made by another release.
  const size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos);
  std::string release_json;
  append_json_string(release_json,
                     log.substr(at + mark.size(), log.find('\n', at) - at - mark.size()));
  EXPECT_EQ(out[0], "{\"file\": " + file_json +
                        ", \"ending\": \"hwaccel-disabled\", \"kind\": \"finish\", \"status\": "
                        "-148, \"delay\": null, \"reason\": null, \"code\": null, "
                        "\"placed_from\": \"closing line\", \"starts\": 1, \"release\": " +
                        release_json +
                        ", "
                        "\"hypervisor_version\": \"7.1.4\", \"error\": null, \"last_lines\": "
                        "null}");
  EXPECT_NE(out[1].find("\"ending\": \"unknown\", \"kind\": null, \"status\": null"),
            std::string::npos)
      << out[1];
  // The closing brace in the pattern also checks that last_lines is the final field.
  EXPECT_NE(out[1].find("\"last_lines\": []}"), std::string::npos) << out[1];
  // rfind with position 0 tests for a prefix. Both endings have one log, so the name puts
  // hwaccel-disabled before unknown.
  EXPECT_EQ(out[2].rfind("{\"logs\": 2, \"summary\": [{\"ending\": \"hwaccel-disabled\", "
                         "\"count\": 1, \"share\": 0.5000, \"advice\": \"Nothing in the job",
                         0),
            0u)
      << out[2];
  EXPECT_NE(out[2].find("{\"ending\": \"unknown\", \"count\": 1, \"share\": 0.5000"),
            std::string::npos);
}

TEST_F(ExplainTreeTest, MissingPathsAndWrongCommandLines) {
  const std::string t = dir_ / "tree";
  // The others are still explained; the exit status says one was missing.
  RESULT r = explain({t + "/missing", t + "/b/stderr.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stat('" + t + "/missing'): No such file or directory"), std::string::npos)
      << r.err;
  // The missing path is not in the total: one log, 100%.
  EXPECT_NE(r.out.find("Summary of 1 log\n     1 100.0%  hwaccel-disabled"), std::string::npos)
      << r.out;
  // No arguments at all, an option without a path, and a misspelt option: each must print usage on
  // err and leave out empty.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--json"}, {"--jsn", t}}) {
    r = explain(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: guestkeeper --explain"), std::string::npos);
  }
  // Two swapped letters must count as one edit, or the limit of 1 in run_explain would give no
  // suggestion.
  r = explain({"--jsno", t});
  EXPECT_EQ(r.err.rfind("guestkeeper --explain: unknown option --jsno; did you mean --json?\n", 0),
            0u)
      << r.err;
  // "--" ends the options: a file may be named like one.
  ASSERT_TRUE(lib_test::write_file(dir_ / "--json", fixture("vm-exited")));
  // The argument must be exactly "--json" to look like an option, so the file has to be named
  // relative to the current directory.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  r = explain({"--", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("--json: vm-exited, finish status 0;", 0), 0u) << r.out;
}

TEST_F(ExplainTreeTest, DashReadsStandardInput) {
  const std::string t = dir_ / "tree";
  // Keeps the real standard input so that it can be put back.
  const int saved = dup(0);
  const int fd = open((t + "/b/stderr.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  RESULT r = explain({"-"});
  // Restored before the checks, so later tests find the original standard input even if one of
  // them fails.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(r.status, 0) << r.err;
  // The path is shown as "-", as it was given.
  EXPECT_EQ(r.out.rfind("-: hwaccel-disabled, finish status -148; starts 1;", 0), 0u) << r.out;
}

TEST(JsonTextTest, EscapesWhatJsonCannotHoldAndKeepsValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("\n\t\x01\x7f", 4), "\"\\u000a\\u0009\\u0001\\u007f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Invalid: a lone continuation byte, a cut sequence, an overlong form,
      // a surrogate.
      {"\x80", "\"\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
