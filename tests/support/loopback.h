// Plain TCP sockets on 127.0.0.1 for the tests' servers, relays and proxies. Any thread.
#pragma once

#include <cstddef>

namespace corvalen {

// A listening socket on a free port of 127.0.0.1, its port in `*port`; throws std::runtime_error.
int listen_on_loopback(int* port);

// A socket connected to 127.0.0.1:port; -1 when nothing answers.
int connect_to_loopback(int port);

// Sends all of `data`; false once the peer is gone.
bool send_all(int fd, const char* data, std::size_t size);

}  // namespace corvalen
