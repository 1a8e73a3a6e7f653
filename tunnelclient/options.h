// The settings of one tunnel run, kept apart from client.h so that code without Asio
// (request composition, its tests) can use them.
#pragma once

#include <cstdint>
#include <string>

namespace tunnelclient {

// The settings of one tunnel run.
struct Options {
  std::string API;         // API address, an absolute URL; only scheme and host[:port] are used
  std::string Token;       // tunnel token, sent as a bearer credential
  std::int64_t Port = 0;   // local port streams are forwarded to, 1 to 65535
  std::string LocalHost;   // local host streams are forwarded to; empty means localhost
  std::string Name;        // fixed public name asked for; empty for none
  std::string Auth;        // user:pass the service asks visitors for; empty for none
  std::string HostHeader;  // "preserve" (any case) passes the public Host header through
  std::string Resume;      // public URL an earlier connection of the run was given
};

}  // namespace tunnelclient
