/*
 * Maps a guest OS id in any letter case to the one spelling held in a fixed table, and hands out
 * the table itself. Both functions read the same constant vector, which nothing changes once it is
 * filled, so references and pointers into it stay valid until the program ends.
 */
#include "vm/guest_os_types.h"

#include <strings.h>

namespace {

// clang-format off
const std::vector<std::string> kOsTypes = {
    "Other",          "Other_64",       "Windows31",      "Windows95",      "Windows98",
    "WindowsMe",      "WindowsNT3x",    "WindowsNT4",     "Windows2000",    "WindowsXP",
    "WindowsXP_64",   "Windows2003",    "Windows2003_64", "WindowsVista",   "WindowsVista_64",
    "Windows2008",    "Windows2008_64", "Windows7",       "Windows7_64",    "Windows8",
    "Windows8_64",    "Windows81",      "Windows81_64",   "Windows2012_64", "Windows10",
    "Windows10_64",   "Windows2016_64", "Windows2019_64", "Windows11_64",   "Windows2022_64",
    "WindowsNT",      "WindowsNT_64",   "Linux22",        "Linux24",        "Linux24_64",
    "Linux26",        "Linux26_64",     "ArchLinux",      "ArchLinux_64",   "Debian",
    "Debian_64",      "Fedora",         "Fedora_64",      "Gentoo",         "Gentoo_64",
    "Mandriva",       "Mandriva_64",    "RedHat",         "RedHat_64",      "OpenSUSE",
    "OpenSUSE_64",    "Turbolinux",     "Turbolinux_64",  "Ubuntu",         "Ubuntu_64",
    "Xandros",        "Xandros_64",     "Oracle",         "Oracle_64",      "Linux",
    "Linux_64",       "Solaris",        "Solaris_64",     "OpenSolaris",    "OpenSolaris_64",
    "Solaris11_64",   "FreeBSD",        "FreeBSD_64",     "OpenBSD",        "OpenBSD_64",
    "NetBSD",         "NetBSD_64",      "OS2Warp3",       "OS2Warp4",       "OS2Warp45",
    "OS2eCS",         "OS2",            "MacOS",          "MacOS_64",       "DOS",
    "Netware",        "L4",             "QNX",            "JRockitVE",      "VBoxBS_64",
};
// clang-format on

}  // namespace

const std::vector<std::string>& guest_os_types() { return kOsTypes; }

const char* canonical_guest_os_type(const std::string& id) {
  // The scan compares whole ids and stops at the first match: "windows7_64" gives "Windows7_64",
  // while "Windows7_6" or an empty id matches no entry.
  for (const std::string& t : kOsTypes) {
    // The result points into the table, not into id, so it outlives the caller's string and must
    // not be freed.
    if (strcasecmp(t.c_str(), id.c_str()) == 0) return t.c_str();
  }
  return nullptr;
}
