/*
 * Runs whole job files through the job parser and checks the rules that come out, the status and
 * the lines logged on the way. Each test takes a ScopedSlot first, then writes vbox_job.xml and
 * parses it into a fresh VBOX_JOB. Where log lines matter, stderr is captured from before the
 * parse, and the lines are picked out by the prefix of the function that logs them.
 */
#include "job/vbox_port_forward.h"

#include <gtest/gtest.h>

#include "job/vbox_job.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::ScopedSlot;
using lib_test::StderrCapture;
using lib_test::write_file;

// The expected form of a rule. It has no nports, because the expansion test checks separately that
// each resulting rule has 0 there.
struct Rule {
  int host, guest;
  bool remote;
};

// gtest prints mismatched rules through this operator, for example "8000->80 remote". It stands in
// the same namespace as Rule so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Rule& r) {
  return os << r.host << "->" << r.guest << (r.remote ? " remote" : "");
}
bool operator==(const Rule& a, const Rule& b) {
  return a.host == b.host && a.guest == b.guest && a.remote == b.remote;
}

// Parses a job file of one port_forward element holding `element`.
int parse_one_rule(const std::string& element, VBOX_JOB& job) {
  write_file("vbox_job.xml", "<vbox_job><port_forward>" + element + "</port_forward></vbox_job>");
  return job.parse();
}

// A rule that lacks a port is logged but kept with 0 in its place, and the job still parses with
// status 0. A negative nports yields no rule and no line from the element's parser.
TEST(VboxPortForwardTest, ElementsExpandIntoRules) {
  static const struct {
    const char* element;
    std::vector<Rule> rules;
    // Texts expected after the prefix, in order. An unknown element gives three, since its start
    // tag, its text and its end tag are each reported.
    std::vector<std::string> logged;
  } cases[] = {
      {"<host_port>8000</host_port><guest_port>80</guest_port>", {{8000, 80, false}}, {}},
      {"<nports>1</nports><host_port>8000</host_port><guest_port>80</guest_port>",
       {{8000, 80, false}},
       {}},
      {"<host_port>8000</host_port><guest_port>80</guest_port><nports>3</nports>"
       "<is_remote/>",
       {{8000, 80, true}, {8001, 81, true}, {8002, 82, true}},
       {}},
      {"<host_port>8000</host_port><guest_port>80</guest_port><nports>-2</nports>", {}, {}},
      {"<guest_port>22</guest_port>", {{0, 22, false}}, {"unspecified host port"}},
      {"<host_port>2222</host_port>", {{2222, 0, false}}, {"unspecified guest port"}},
      {"<host_port>1</host_port><guest_port>2</guest_port><color>red</color>",
       {{1, 2, false}},
       {"unexpected text color", "unexpected text red", "unexpected text /color"}},
      // A range stops at the last TCP port instead of counting past it.
      {"<host_port>65534</host_port><guest_port>100</guest_port>"
       "<nports>2147483647</nports>",
       {{65534, 100, false}, {65535, 101, false}},
       {}},
  };
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  for (const auto& c : cases) {
    VBOX_JOB job;
    StderrCapture capture;
    EXPECT_EQ(0, parse_one_rule(c.element, job)) << c.element;
    std::vector<Rule> got;
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
      EXPECT_EQ(0, pf.nports) << c.element;
      got.push_back({pf.host_port, pf.guest_port, pf.is_remote});
    }
    EXPECT_EQ(c.rules, got) << c.element;
    EXPECT_EQ(c.logged, capture.after("VBOX_PORT_FORWARD::parse(): ")) << c.element;
  }
}

// Every rule is one tool call when the VM is made; wide ranges are cut
// at the cap over the whole job, with one line.
TEST(VboxPortForwardTest, AJobHasAtMost100Rules) {
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  std::string body;
  for (int i = 0; i < 3; i++) {
    body +=
        "<port_forward><host_port>1000</host_port><guest_port>1</guest_port>"
        "<nports>65535</nports></port_forward>\n";
  }
  body += "<port_forward><host_port>7</host_port><guest_port>8</guest_port></port_forward>\n";
  write_file("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
  VBOX_JOB job;
  StderrCapture capture;
  EXPECT_EQ(0, job.parse());
  ASSERT_EQ(100u, job.port_forwards.size());
  EXPECT_EQ(1099, job.port_forwards.back().host_port);
  EXPECT_EQ(100, job.port_forwards.back().guest_port);
  EXPECT_EQ(std::vector<std::string>{"more than 100 port forwarding rules; the rest are dropped"},
            capture.after("VBOX_JOB::parse(): "));
}

// A port outside 0-65535 would reach the tool as a number it cannot
// mean; the rule is refused whole, its range included.
TEST(VboxPortForwardTest, PortsOutsideTheTcpRangeAreRefused) {
  static const struct {
    const char* element;
    size_t rules;
    // nullptr when the rule is accepted and no line from the job parser is expected.
    const char* logged;
  } cases[] = {
      {"<host_port>70000</host_port><guest_port>80</guest_port>", 0,
       "port forwarding rule from host port 70000 to guest port 80 is outside 0-65535; refused"},
      {"<host_port>8000</host_port><guest_port>-1</guest_port><nports>5</nports>", 0,
       "port forwarding rule from host port 8000 to guest port -1 is outside 0-65535; refused"},
      {"<host_port>-65536</host_port><guest_port>22</guest_port>", 0,
       "port forwarding rule from host port -65536 to guest port 22 is outside 0-65535; refused"},
      {"<host_port>65535</host_port><guest_port>65535</guest_port>", 1, nullptr},
      // A rule without a host port keeps its meaning.
      {"<guest_port>22</guest_port>", 1, nullptr},
  };
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  for (const auto& c : cases) {
    VBOX_JOB job;
    StderrCapture capture;
    EXPECT_EQ(0, parse_one_rule(c.element, job)) << c.element;
    EXPECT_EQ(c.rules, job.port_forwards.size()) << c.element;
    // Stays empty for an accepted rule, so the comparison also fails if such a rule logs a line
    // under this prefix.
    std::vector<std::string> logged;
    if (c.logged) logged.push_back(c.logged);
    EXPECT_EQ(logged, capture.after("VBOX_JOB::parse(): ")) << c.element;
  }
}

// Input that ends before the closing tag fails the whole job, unlike a missing port, for which the
// element's parser returns the same code but the job goes on.
TEST(VboxPortForwardTest, EndOfFileInsideTheElementFailsTheJob) {
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  write_file("vbox_job.xml", "<vbox_job><port_forward><host_port>1</host_port>");
  VBOX_JOB job;
  EXPECT_EQ(E_XML_SYNTAX, job.parse());
}

}  // namespace
