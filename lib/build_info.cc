/*
 * Returns the version and revision macros, or "unknown" for one left undefined.
 */
#include "lib/build_info.h"

#ifndef GK_VERSION
#define GK_VERSION "unknown"
#endif
#ifndef GK_REVISION
#define GK_REVISION "unknown"
#endif

const char* program_version() { return GK_VERSION; }
const char* source_revision() { return GK_REVISION; }
