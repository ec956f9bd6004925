/*
 * Checks that the default record and settings given as text end up as the right field values. Two
 * tests pass the record through write_init_data_file and parse_init_data_file and look at the
 * copy, so a field lost by either one fails them. The refusal test writes no file and looks only
 * at the return value and the message.
 */
#include "emulator/client/init_data_settings.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "emulator/client/client_test_util.h"
#include "formats/init_data_writer.h"

namespace {

// Writes the record in the client's layout and reads it back with the
// runtime's reader, so a setting counts only if it survives the file.
APP_INIT_DATA round_trip(const APP_INIT_DATA& in) {
  lib_test::TempDir dir;
  const std::string path = dir / "init_data.xml";
  EXPECT_EQ(0, write_init_data_file(path.c_str(), in));
  APP_INIT_DATA out;
  // The EXPECT macros do not end the function, so a failed open needs its own guard here; out is
  // then returned as constructed and the caller's checks fail as well.
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(nullptr, f);
  if (f) {
    EXPECT_EQ(0, parse_init_data_file(f, out));
    fclose(f);
  }
  return out;
}

TEST(InitDataSettings, DefaultsAreWhatARecentClientWrites) {
  APP_INIT_DATA aid;
  fill_client_defaults(aid);
  APP_INIT_DATA back = round_trip(aid);
  // Newer than 7.2.16, compared as a version.
  const long version = back.major_version * 10000L + back.minor_version * 100L + back.release;
  // Two decimal digits each for minor and release keep the order of versions while both stay below
  // 100: 8.0.2 gives 80002, above the 70216 of 7.2.16.
  EXPECT_GT(version, 70216);
  EXPECT_NE(nullptr, strstr(back.host_info.p_features, "vmx"));
  EXPECT_EQ(static_cast<int>(getpid()), back.client_pid);
  EXPECT_EQ(100, back.global_preferences.cpu_usage_limit);
  EXPECT_FALSE(back.proxy_info.present);
  EXPECT_EQ(1, back.ncpus);
  EXPECT_EQ(60, back.checkpoint_period);
}

TEST(InitDataSettings, EverySortOfFieldSurvivesTheFile) {
  APP_INIT_DATA aid;
  fill_client_defaults(aid);
  std::string error;
  EXPECT_TRUE(apply_init_setting(aid, "client_version", "7.24.3", error)) << error;
  // The slot preparation owns shm_key and slot; they are not settings.
  EXPECT_FALSE(apply_init_setting(aid, "shm-key", "0", error));

  // All rows go into the same record. "user-name" needs '-' taken as '_', the '&' must survive a
  // markup file, and 0x20 must come back as 32. No row names proxy_info.present, yet it must read
  // back true after the proxy rows, where the defaults give false.
  static const char* const more[][2] = {
      {"user-name", "Ann & Bob"},
      {"hostid", "0x20"},
      {"using_sandbox", "true"},
      {"p_features", "fpu svm"},
      {"cpu_usage_limit", "50"},
      {"max_bytes_sec_up", "1000"},
      {"max_bytes_sec_down", "2000"},
      {"daily_xfer_limit_mb", "300"},
      {"http_server_name", "proxy.example"},
      {"http_server_port", "3128"},
      {"use_http_proxy", "1"},
      {"wu_cpu_time", "12.5"},
      {"ncpus", "2.5"},
  };
  for (const auto& s : more) {
    EXPECT_TRUE(apply_init_setting(aid, s[0], s[1], error)) << s[0] << ": " << error;
  }
  APP_INIT_DATA back = round_trip(aid);
  EXPECT_EQ(7, back.major_version);
  EXPECT_EQ(24, back.minor_version);
  EXPECT_EQ(3, back.release);
  EXPECT_EQ(2.5, back.ncpus);
  EXPECT_STREQ("Ann & Bob", back.user_name);
  EXPECT_EQ(32, back.hostid);
  EXPECT_TRUE(back.using_sandbox);
  EXPECT_STREQ("fpu svm", back.host_info.p_features);
  EXPECT_EQ(50, back.global_preferences.cpu_usage_limit);
  EXPECT_EQ(1000, back.global_preferences.max_bytes_sec_up);
  EXPECT_EQ(2000, back.global_preferences.max_bytes_sec_down);
  EXPECT_EQ(300, back.global_preferences.daily_xfer_limit_mb);
  EXPECT_TRUE(back.proxy_info.present);
  EXPECT_TRUE(back.proxy_info.use_http_proxy);
  EXPECT_EQ(3128, back.proxy_info.http_server_port);
  EXPECT_EQ(12.5, back.wu_cpu_time);
}

TEST(InitDataSettings, RefusesValuesThatDoNotFit) {
  // The rows cover a version with a part too few, text left over after a number, an integer beyond
  // 32 bits, a number that is not finite, a word that is no flag, a 70-character text and an
  // unknown name.
  static const char* const cases[][2] = {
      {"client_version", "8.0"},
      {"client_version", "8.0.1x"},
      {"hostid", "12abc"},
      {"hostid", "99999999999"},
      {"ncpus", "inf"},
      {"vbox_window", "maybe"},
      {"gpu_type", "a-text-of-more-than-sixty-three-characters-which-the-field-cannot-hold"},
      {"nonexistent_field", "1"},
  };
  for (const auto& c : cases) {
    // Record and message are fresh for each row, so a non-empty error can only come from this very
    // call.
    APP_INIT_DATA aid;
    fill_client_defaults(aid);
    std::string error;
    EXPECT_FALSE(apply_init_setting(aid, c[0], c[1], error)) << c[0] << "=" << c[1];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
