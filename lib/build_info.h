// What this binary was built from: the program's version and the source
// revision (the commit, with "-modified" when the tree had uncommitted
// changes at configure time; "unknown" outside a git checkout). Both are
// fixed when the build is configured, so two builds of one commit agree.
#ifndef LIB_BUILD_INFO_H_
#define LIB_BUILD_INFO_H_

const char* program_version();
const char* source_revision();

#endif  // LIB_BUILD_INFO_H_
