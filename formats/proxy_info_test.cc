/*
 * Checks how PROXY_INFO::parse fills a record from short texts: the ports of an empty element,
 * what makes a record present, fields inside unknown elements and a missing end tag. Each test
 * passes its text through parse_proxy, then looks at the returned code and at the record.
 */
#include "formats/proxy_info.h"

#include <gtest/gtest.h>

#include "formats/xml_parser_test_util.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

// The lambda captures p by reference, so the caller's own record is the one filled in.
int parse_proxy(const std::string& text, PROXY_INFO& p) {
  return parse_record(text, [&](XML_PARSER& xp) { return p.parse(xp); });
}

TEST(ProxyInfoTest, EmptyElementHasNoServerAndZeroPorts) {
  PROXY_INFO p;
  // The constructor sets 80, so the zeros expected below can only come from parse.
  EXPECT_EQ(80, p.http_server_port);
  ASSERT_EQ(0, parse_proxy("<proxy_info>\n</proxy_info>\n", p));
  EXPECT_FALSE(p.present);
  EXPECT_EQ(0, p.http_server_port);
  EXPECT_EQ(0, p.socks_server_port);
}

TEST(ProxyInfoTest, ServerNamesMakeItPresent) {
  static const struct {
    const char* body;
    bool present;
  } cases[] = {
      {"<socks_server_name>socks.example</socks_server_name>", true},
      {"<http_server_name>proxy</http_server_name><http_server_port>3128</http_server_port>", true},
      {"<use_http_proxy/><http_server_port>3128</http_server_port>", false},
  };
  // The last row has a flag and a port but no server name, so present must stay false.
  for (const auto& c : cases) {
    PROXY_INFO p;
    ASSERT_EQ(0, parse_proxy(std::string("<proxy_info>") + c.body + "</proxy_info>", p)) << c.body;
    EXPECT_EQ(c.present, p.present) << c.body;
  }
}

TEST(ProxyInfoTest, FieldsInsideUnknownElementsAreStillRead) {
  PROXY_INFO p;
  ASSERT_EQ(
      0, parse_proxy("<proxy_info><extra><no_proxy>localhost</no_proxy></extra>"
                     "<use_socks_proxy>1</use_socks_proxy><socks5_user_name>u</socks5_user_name>"
                     "<socks5_user_passwd>pw</socks5_user_passwd><http_user_name>h</http_user_name>"
                     "<http_user_passwd>hp</http_user_passwd><use_http_auth/></proxy_info>",
                     p));
  EXPECT_STREQ("localhost", p.no_proxy);
  EXPECT_TRUE(p.use_socks_proxy);
  EXPECT_TRUE(p.use_http_auth);
  EXPECT_STREQ("u", p.socks5_user_name);
  EXPECT_STREQ("pw", p.socks5_user_passwd);
  EXPECT_STREQ("h", p.http_user_name);
  EXPECT_STREQ("hp", p.http_user_passwd);

  // Without the end tag the loop in parse runs out of tags and ends in the error.
  EXPECT_EQ(E_XML_SYNTAX, parse_proxy("<proxy_info><no_proxy>x</no_proxy>", p));
}

}  // namespace
