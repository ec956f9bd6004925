/*
 * Checks build_vbm_command with a table in which each row gives a template and its values and
 * expects both the command text, quotes kept, and the exact argument list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/command_runner.h"

namespace {

using Args = std::vector<std::string>;

TEST(BuildVbmCommand, ArgumentsFollowTheTemplateValuesStayWhole) {
  // The text alone cannot be split back into the list: "x {} y" with an empty value reads "x  y"
  // yet has three arguments, while two blanks in a template separate just two. Each row needs as
  // many values as its template has "{}", since the function asserts that.
  const struct {
    const char* templ;
    Args values;
    const char* command;
    Args args;
  } cases[] = {
      {"list hostinfo ", {}, "list hostinfo ", {"list", "hostinfo"}},
      {"--version ", {}, "--version ", {"--version"}},
      {"  a   b  ", {}, "  a   b  ", {"a", "b"}},
      {"modifyvm \"{}\" --memory {} ",
       {"tavix_1", "512"},
       "modifyvm \"tavix_1\" --memory 512 ",
       {"modifyvm", "tavix_1", "--memory", "512"}},
      {"storageattach x --setuuid \"\" --medium y",
       {},
       "storageattach x --setuuid \"\" --medium y",
       {"storageattach", "x", "--setuuid", "", "--medium", "y"}},
      {"storagectl \"{}\" --name \"Hard Disk Controller\" ",
       {"vm"},
       "storagectl \"vm\" --name \"Hard Disk Controller\" ",
       {"storagectl", "vm", "--name", "Hard Disk Controller"}},
      // A value adjoining template text is part of that argument.
      {"bandwidthctl \"{}\" add \"{}_net\" ",
       {"vm", "vm"},
       "bandwidthctl \"vm\" add \"vm_net\" ",
       {"bandwidthctl", "vm", "add", "vm_net"}},
      {"--hostpath \"{}/shared\"",
       {"/slot dir"},
       "--hostpath \"/slot dir/shared\"",
       {"--hostpath", "/slot dir/shared"}},
      // Values are never split nor parsed: blanks, quotes, shell text, line
      // ends and "{}" inside a value stay in its one argument.
      {"x {} y", {"a b"}, "x a b y", {"x", "a b", "y"}},
      {"x {} y",
       {"say \"hi\" \"there"},
       "x say \"hi\" \"there y",
       {"x", "say \"hi\" \"there", "y"}},
      {"x \"{}\" y",
       {"$(rm -rf ~); `id` | tee\nnext {}"},
       "x \"$(rm -rf ~); `id` | tee\nnext {}\" y",
       {"x", "$(rm -rf ~); `id` | tee\nnext {}", "y"}},
      // An empty value is still an argument.
      {"x {} y", {""}, "x  y", {"x", "", "y"}},
      {"x {}", {""}, "x ", {"x", ""}},
  };
  for (const auto& c : cases) {
    // Both results start with old content, so a row passes only if the function empties them
    // before filling them.
    std::string command = "stale";
    Args args = {"stale"};
    build_vbm_command(c.templ, c.values, command, args);
    EXPECT_EQ(command, c.command) << c.templ;
    EXPECT_EQ(args, c.args) << c.templ;
  }
}

}  // namespace
