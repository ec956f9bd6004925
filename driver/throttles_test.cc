#include "driver/throttles.h"

#include <math.h>

#include "driver/driver_test_support.h"

namespace driver_test {
namespace {

TEST(ThrottlesTest, LimitsAreClampedAndApplied) {
  static const struct {
    double cpu, up, down;
    const char* cpu_call;
    const char* net_call;
  } cases[] = {
      {0, 0, 0, "set_cpu_usage 100", "set_network_usage 0"},
      {0.5, 0, 102400, "set_cpu_usage 1", "set_network_usage 100"},
      {50, 204800, 102400, "set_cpu_usage 50", "set_network_usage 100"},
      {150, 102400, 0, "set_cpu_usage 100", "set_network_usage 100"},
      {-3, 500, 0, "set_cpu_usage 1", "set_network_usage 1"},
      {NAN, 2048, 4096, "set_cpu_usage 100", "set_network_usage 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpu << " " << c.up << " " << c.down);
    APP_INIT_DATA aid;
    aid.global_preferences.cpu_usage_limit = c.cpu;
    aid.global_preferences.max_bytes_sec_up = c.up;
    aid.global_preferences.max_bytes_sec_down = c.down;
    SCRIPTED_VM vm;
    apply_throttles(aid, vm);
    EXPECT_EQ(vm.calls, std::vector<std::string>({c.cpu_call, c.net_call}));
  }
}

}  // namespace
}  // namespace driver_test
