// The elements a job file may hold, with the kind of value each takes and
// the values that make sense, for the job checker's reading of a file in
// plain words. The job's own parser (vbox_job.cc) reads the same keys; a
// test holds the two, and the checker's settings table, to one list.
#ifndef JOB_VBOX_JOB_KEYS_H_
#define JOB_VBOX_JOB_KEYS_H_

#include <string>
#include <vector>

enum JOB_KEY_KIND {
  KEY_TEXT,          // any text
  KEY_NUMBER,        // a decimal number (strtod, whole text)
  KEY_WHOLE_NUMBER,  // an int (strtol base 0, whole text)
  KEY_FLAG,          // <key/>, or a whole number: not 0 is yes
  KEY_RULE,          // an element of its own elements (port_forward)
};

struct JOB_KEY {
  const char* name;
  JOB_KEY_KIND kind;
  // Numbers below minimum or above maximum make no sense for the key.
  double minimum;
  double maximum;
};

// The elements of <vbox_job>, in the order the job format lists them.
const std::vector<JOB_KEY>& vbox_job_keys();
// The elements of a <port_forward> rule.
const std::vector<JOB_KEY>& port_forward_keys();

// The entry named `name` in keys; nullptr when there is none.
const JOB_KEY* find_job_key(const std::vector<JOB_KEY>& keys, const std::string& name);

// The smallest memory, in MB, a VM can be given.
constexpr double MIN_MEMORY_SIZE_MB = 4;

#endif  // JOB_VBOX_JOB_KEYS_H_
