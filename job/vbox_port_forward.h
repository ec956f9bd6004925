// One TCP port-forwarding rule of the job file (element port_forward):
// a host port mapped to a guest port of the VM's first network adapter.
#ifndef JOB_VBOX_PORT_FORWARD_H_
#define JOB_VBOX_PORT_FORWARD_H_

#include <cstddef>
#include <vector>

struct XML_PARSER;

struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  bool is_remote;  // listen on every host address, not only 127.0.0.1
  int nports;      // consecutive ports covered; 0 or 1 means one

  VBOX_PORT_FORWARD() { clear(); }
  void clear();
  // Called right after the start tag "port_forward"; reads up to and
  // including "/port_forward". Returns 0 when both ports are set, else
  // E_XML_SYNTAX (also at end of input). Logs each problem.
  int parse(XML_PARSER& xp);
};

// The most rules one job may have. Each rule costs one tool call when the
// VM is made (10,000 rules took over ten minutes) and a VM has no use for
// more; the cap over the whole job also keeps a small file of many wide
// ranges from making millions of rules.
constexpr size_t MAX_PORT_FORWARDS = 100;

// True when both ports of the rule lie in 0-65535 (a host port 0 stays
// allowed: the rule was written without one).
bool port_forward_in_range(const VBOX_PORT_FORWARD& pf);

// Appends the rules `pf` stands for to `out`, each with nports 0: pf itself
// when nports is 0, else nports rules with consecutive host and guest ports
// (none when nports is negative). A range stops at port 65535. A rule whose
// ports are outside 0-65535 adds nothing (the caller logs it). Rules that
// would take `out` past MAX_PORT_FORWARDS are dropped; returns true when
// any were.
bool expand_port_forward(const VBOX_PORT_FORWARD& pf, std::vector<VBOX_PORT_FORWARD>& out);

#endif  // JOB_VBOX_PORT_FORWARD_H_
