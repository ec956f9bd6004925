// The slot as a client prepares it before it starts a job: a fresh slot
// directory under the work directory holding the job's files, the project
// directory with its scratch folder, an outbox for trickles and uploads,
// and init_data.xml in the client's layout.
#ifndef EMULATOR_CLIENT_SLOT_SETUP_H_
#define EMULATOR_CLIENT_SLOT_SETUP_H_

#include <string>

#include "emulator/client/client_options.h"
#include "formats/app_init_data.h"

struct SLOT_PATHS {
  std::string work;     // absolute
  std::string slot;     // work/slots/N
  std::string project;  // work/projects/NAME
  std::string outbox;   // work/outbox unless given
  std::string report;   // work/report.json unless given
};

// Name of the file that marks a slot directory as made by the stand-in;
// only such a directory is emptied for a new run.
extern const char kSlotMarker[];

// Checks the job directory (a directory holding vbox_job.xml) before
// anything is made, then creates the work directory, the slot (a slot of an
// earlier run of the stand-in is emptied; any other non-empty directory is
// refused), copies the job's regular files into it, and creates the project
// directory with scratch and the outbox. On failure the slot is removed
// again (the shared directories stay: they are valid for the next run) and
// false is returned with a message in error.
bool prepare_slot(const CLIENT_OPTIONS& opts, SLOT_PATHS& paths, std::string& error);

// The record a client writes for this slot: fill_client_defaults, the names
// (wu_name from the job directory's name, result_name wu_name + "_0"), the
// paths, slot and shm_key, then opts.init_settings in order. False with a
// message for a setting that does not apply.
bool build_init_data(const CLIENT_OPTIONS& opts, const SLOT_PATHS& paths, APP_INIT_DATA& aid,
                     std::string& error);

// Writes slot/init_data.xml. 0 or the writer's error (message in error).
int write_slot_init_data(const SLOT_PATHS& paths, const APP_INIT_DATA& aid, std::string& error);

// Deletes the slot directory and everything in it.
void remove_slot(const SLOT_PATHS& paths);

#endif  // EMULATOR_CLIENT_SLOT_SETUP_H_
