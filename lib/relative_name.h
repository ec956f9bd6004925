// Names from the job file are relative names inside a directory (shared/ of
// the slot, or the guest's mount of it); this check keeps them there.
#ifndef LIB_RELATIVE_NAME_H_
#define LIB_RELATIVE_NAME_H_

#include <string>

// A relative name that stays inside its directory: not empty, not
// absolute, no ".." component, naming something besides "." parts.
bool is_safe_relative_name(const std::string& name);

#endif  // LIB_RELATIVE_NAME_H_
