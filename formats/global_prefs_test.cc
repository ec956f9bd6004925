/*
 * Checks how GLOBAL_PREFS::parse fills the preferences from short XML bodies: flags that are
 * absent, numbers out of range, venue selection, per-day hours and truncated input. Most bodies go
 * through parse_prefs, which adds the enclosing element; the truncated one calls parse_record
 * directly because it must lack the end tag. Expected values depend on the defaults in
 * GLOBAL_PREFS::defaults, so changing a default there can break tests here.
 */
#include "formats/global_prefs.h"

#include <gtest/gtest.h>

#include "formats/xml_parser_test_util.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::StderrCapture;

// The default venue is the empty name, so a body with an unnamed venue section would have that
// section applied.
int parse_prefs(const std::string& body, GLOBAL_PREFS& p, const char* venue = "") {
  return parse_record("<global_preferences>\n" + body + "</global_preferences>\n",
                      [&](XML_PARSER& xp) { return p.parse(xp, venue); });
}

TEST(GlobalPrefsTest, MissingFlagsAreFalseExceptWifiOnly) {
  GLOBAL_PREFS p;
  // The body names no flag at all, so the flags below show what parse sets up before reading.
  // run_if_user_active is the telling one, as its default is true.
  ASSERT_EQ(0, parse_prefs("<cpu_usage_limit>50</cpu_usage_limit>\n", p));
  EXPECT_EQ(50, p.cpu_usage_limit);
  EXPECT_FALSE(p.run_on_batteries);
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_FALSE(p.run_gpu_if_user_active);
  EXPECT_FALSE(p.leave_apps_in_memory);
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_FALSE(p.hangup_if_dialed);
  EXPECT_FALSE(p.dont_verify_images);
  EXPECT_FALSE(p.host_specific);
  EXPECT_TRUE(p.network_wifi_only);
  // Untouched numbers keep their defaults.
  EXPECT_EQ(0.5, p.ram_max_used_busy_fraction);
  EXPECT_EQ(0.75, p.vm_max_used_fraction);
  EXPECT_EQ(60, p.cpu_scheduling_period_minutes);
}

TEST(GlobalPrefsTest, ValuesAreClampedOrRefused) {
  // Each row is one element, the double field it fills and the value expected there. The pointer
  // to member lets one loop check different fields.
  static const struct {
    const char* element;
    double GLOBAL_PREFS::*field;
    double expected;
  } cases[] = {
      {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"<cpu_usage_limit>100</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"<cpu_usage_limit>0.5</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 0.5},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
       &GLOBAL_PREFS::ram_max_used_busy_fraction, 1},
      {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>",
       &GLOBAL_PREFS::ram_max_used_idle_fraction, 1},
      {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>",
       &GLOBAL_PREFS::ram_max_used_busy_fraction, 0.4},
      {"<vm_max_used_pct>50</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_fraction, 0.5},
      {"<max_ncpus_pct>-5</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0},
      {"<max_ncpus_pct>250</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100},
      {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0},
      {"<work_buf_additional_days>-1</work_buf_additional_days>",
       &GLOBAL_PREFS::work_buf_additional_days, 0},
      {"<disk_interval>-1</disk_interval>", &GLOBAL_PREFS::disk_interval, 0},
      {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>",
       &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
      {"<max_bytes_sec_up>-10</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0},
      {"<max_bytes_sec_down>-10</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 0},
      {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
      {"<daily_xfer_limit_mb>12</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 12},
      {"<disk_max_used_pct>-3</disk_max_used_pct>", &GLOBAL_PREFS::disk_max_used_pct, -3},
  };
  // For cpu_usage_limit the expected 100 after 0 or 150 is the untouched default, whereas for
  // max_ncpus_pct the 100 after 250 is a clamp.
  for (const auto& c : cases) {
    GLOBAL_PREFS p;
    EXPECT_EQ(0, parse_prefs(c.element, p)) << c.element;
    // Compares with a tolerance of a few rounding steps, as some fractions come from a division by
    // 100.
    EXPECT_DOUBLE_EQ(c.expected, p.*c.field) << c.element;
  }
  // These two fields are int and do not fit the table's pointer to double. A negative max_cpus is
  // clamped to 0, while a negative period is refused and leaves the default, also 0.
  GLOBAL_PREFS p;
  ASSERT_EQ(0, parse_prefs("<max_cpus>-3</max_cpus><daily_xfer_period_days>-2"
                           "</daily_xfer_period_days>",
                           p));
  EXPECT_EQ(0, p.max_cpus);
  EXPECT_EQ(0, p.daily_xfer_period_days);

  // The element lies far in the future, so parse replaces it with the current time. Clock readings
  // before and after the call bracket the result without needing a fixed clock.
  double before = now_seconds();
  ASSERT_EQ(0, parse_prefs("<mod_time>99999999999</mod_time>", p));
  EXPECT_GE(p.mod_time, before);
  EXPECT_LE(p.mod_time, now_seconds());
}

TEST(GlobalPrefsTest, OnlyTheMatchingVenueApplies) {
  // Settings stand before, inside and after the venues, so each case shows which stretches were
  // read. The named venue comes before the unnamed one, so matching the empty name also requires
  // passing over a section.
  const std::string body =
      "<max_cpus>2</max_cpus>\n"
      "<mod_time>1000</mod_time>\n"
      "<venue "
      "name=\"work\">\n<max_cpus>8</max_cpus><cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n"
      "<venue>\n<cpu_usage_limit>30</cpu_usage_limit>\n</venue>\n"
      "<idle_time_to_run>9</idle_time_to_run>\n";
  // For "work", max_cpus goes from 2 to the default 0 and then to 8, and reading stops before
  // idle_time_to_run. For "school" no section matches, so the outer 2 and 9 hold and
  // cpu_usage_limit keeps its default 100.
  static const struct {
    const char* venue;
    int max_cpus;
    double cpu_usage_limit;
    double idle_time_to_run;
  } cases[] = {
      // Outside the unnamed venue everything counts; the named one is
      // passed over, and reading stops at the matching venue's end.
      {"", 0, 30, 3},
      {"work", 8, 10, 3},
      {"school", 2, 100, 9},
  };
  for (const auto& c : cases) {
    GLOBAL_PREFS p;
    EXPECT_EQ(0, parse_prefs(body, p, c.venue)) << c.venue;
    EXPECT_EQ(c.max_cpus, p.max_cpus) << c.venue;
    EXPECT_EQ(c.cpu_usage_limit, p.cpu_usage_limit) << c.venue;
    EXPECT_EQ(c.idle_time_to_run, p.idle_time_to_run) << c.venue;
    EXPECT_EQ(1000, p.mod_time) << c.venue;  // survives a matching venue
  }
}

TEST(GlobalPrefsTest, DayPrefsSetOnlyValidNonEmptyDays) {
  GLOBAL_PREFS p;
  // Has to exist before the parse so that the message about the unknown color element is caught.
  StderrCapture capture;
  // Day 7 is rejected as a whole. Day 3 has an empty computing window, 5 to 5, but a usable
  // network window, 1 to 4. Day 0 has computing hours only. The last start_hour stands outside any
  // day.
  ASSERT_EQ(0, parse_prefs("<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour>"
                           "<end_hour>2</end_hour></day_prefs>\n"
                           "<day_prefs><day_of_week>3</day_of_week><start_hour>5</start_hour>"
                           "<end_hour>5</end_hour><net_start_hour>1</net_start_hour>"
                           "<net_end_hour>4</net_end_hour></day_prefs>\n"
                           "<day_prefs><day_of_week>0</day_of_week><start_hour>8</start_hour>"
                           "<end_hour>17</end_hour><color>red</color></day_prefs>\n"
                           "<start_hour>6</start_hour>\n",
                           p));
  // Day 3 is in this range: its 5 to 5 window must not be stored.
  for (int d = 1; d < 7; d++) EXPECT_FALSE(p.cpu_hours.days[d].present) << d;
  EXPECT_TRUE(p.cpu_hours.days[0].present);
  EXPECT_EQ(8, p.cpu_hours.days[0].start_hour);
  EXPECT_EQ(17, p.cpu_hours.days[0].end_hour);
  // Day 0 gave no network hours, so its network window must stay absent rather than become 0 to 0.
  EXPECT_FALSE(p.net_hours.days[0].present);
  EXPECT_TRUE(p.net_hours.days[3].present);
  EXPECT_EQ(4, p.net_hours.days[3].end_hour);
  // Shows both that the rejected day 7 did not stop the parse and that hours inside day_prefs stay
  // out of the all-days field.
  EXPECT_EQ(6, p.cpu_hours.start_hour);
  // Unknown elements inside day_prefs are reported.
  EXPECT_NE(std::string::npos,
            capture.text().find(
                ": Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping\n"));
}

TEST(GlobalPrefsTest, EndOfInputIsAnError) {
  GLOBAL_PREFS p;
  EXPECT_EQ(E_XML_SYNTAX, parse_record("<global_preferences><max_cpus>3</max_cpus>",
                                       [&](XML_PARSER& xp) { return p.parse(xp, ""); }));
  // A failed parse keeps what it had already read.
  EXPECT_EQ(3, p.max_cpus);
}

}  // namespace
