// Free TCP port search for port forwarding.
#ifndef LIB_NET_UTIL_H_
#define LIB_NET_UTIL_H_

// Binds an IPv4 stream socket to port 0 (on 0.0.0.0 when all_interfaces,
// else 127.0.0.1), reads the port back and closes the socket. Returns 0 with
// `port` set, E_SOCKET (also when the address cannot be read back), E_FCNTL
// or E_BIND. The port is not reserved.
int allocate_loopback_port(bool all_interfaces, int& port);

// The same, but the bound socket (close-on-exec) is left open in `fd` for
// the caller to close; the port stays taken until then.
int bind_free_port(bool all_interfaces, int& fd, int& port);

#endif  // LIB_NET_UTIL_H_
