// The init data fields a user of the stand-in can set by name, and the
// values the stand-in fills in as a real client would.
#ifndef EMULATOR_CLIENT_INIT_DATA_SETTINGS_H_
#define EMULATOR_CLIENT_INIT_DATA_SETTINGS_H_

#include <string>

#include "formats/app_init_data.h"

// Field names are those of the init data file and its nested host_info,
// global_preferences and proxy_info elements (one flat name space: they do
// not overlap), plus client_version ("MAJOR.MINOR.RELEASE"). '-' in a name
// counts as '_'.
bool is_init_setting(const std::string& name);

// Converts value (decimal or 0x for integers; 0/1/true/false/yes/no for
// flags; text bounded to the field and refused when it does not fit) and
// stores it. False with a message in error.
bool apply_init_setting(APP_INIT_DATA& aid, const std::string& name, const std::string& value,
                        std::string& error);

// The names, wrapped into indented lines of at most 78 columns.
std::string init_setting_names_text();

// What the stand-in puts into a fresh record before the user's settings:
// client version 8.0.2, user and host ids, credits, a host description of
// this machine whose p_features includes "vmx", the default preferences, no
// proxy, checkpoint_period 60, ncpus 1, client_pid = this process.
// Paths, names, slot and shm_key are set by the slot preparation.
void fill_client_defaults(APP_INIT_DATA& aid);

#endif  // EMULATOR_CLIENT_INIT_DATA_SETTINGS_H_
