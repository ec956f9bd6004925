// For the job folder's fuzzers only: their readers take a file path, so each
// input goes into a file of a private directory. The fuzzer's own current
// directory (where it drops its findings) stays as it is.
#ifndef JOB_FUZZ_INPUT_FILE_H_
#define JOB_FUZZ_INPUT_FILE_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace fuzz_input {

// Plain arrays, so that nothing is destroyed before the exit handler runs.
inline char scratch_dir[64];
inline char input_file[128];

inline void remove_scratch() {
  remove(input_file);
  remove(scratch_dir);
}

// Writes the input bytes to `name` in the private directory (made on the
// first call and removed at exit) and returns that file's path.
inline const char* write_input_file(const char* name, const uint8_t* data, size_t size) {
  if (!input_file[0]) {
    snprintf(scratch_dir, sizeof(scratch_dir), "/tmp/gk-job-fuzz-XXXXXX");
    if (!mkdtemp(scratch_dir)) abort();
    snprintf(input_file, sizeof(input_file), "%s/%s", scratch_dir, name);
    atexit(remove_scratch);
  }
  FILE* f = fopen(input_file, "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  return input_file;
}

}  // namespace fuzz_input

#endif  // JOB_FUZZ_INPUT_FILE_H_
