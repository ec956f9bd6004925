// The client's HTTP and SOCKS proxy settings (element proxy_info of
// init_data.xml). User names and passwords are kept as read; nothing in
// guestkeeper logs them.
#ifndef FORMATS_PROXY_INFO_H_
#define FORMATS_PROXY_INFO_H_

struct XML_PARSER;

struct PROXY_INFO {
  bool present;  // a server name was given
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];

  PROXY_INFO() { clear(); }
  // Flags false, texts empty, both ports 80.
  void clear();
  // After the proxy_info start tag, up to "/proxy_info". Starts from an
  // all-zero record, so a port missing from the element stays 0.
  // Returns 0 or E_XML_SYNTAX.
  int parse(XML_PARSER& xp);
};

#endif  // FORMATS_PROXY_INFO_H_
