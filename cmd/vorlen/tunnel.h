// The tunnel command: `vorlen tunnel <port> [flags]` (also `vorlen http <port>` and a bare
// port). Flags may stand on either side of the port; settings come from the flags, then
// VORLEN_API / VORLEN_TOKEN, then the configuration file, then the built-in default. The
// run connects, serves, reconnects at once when the connection drops (asking for the same
// public address again) and retries failed attempts after 1, 2, 4 ... 32 seconds, until the
// service refuses for good (exit 1) or an interrupt or terminate signal stops it (exit 0).
//
//   asio::io_context ioc;
//   Context ctx(ioc.get_executor());
//   co_spawn(ioc, runTunnel(ctx, out, err, opts), [&](std::exception_ptr, int code) { ... });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/vorlen/commands.h"
#include "platform/context.h"
#include "platform/flags.h"
#include "tunnelclient/client.h"

namespace vorlen {

// The arguments of the tunnel command, split into flags (each with its value) and
// positional arguments, both in their original order.
struct SplitArgs {
  Args flags;
  Args positional;
};

// The tunnel command's flags, defined on `fs` by the constructor. Each value is owned by
// the set and holds the flag's default until the set parses.
struct TunnelFlags {
  explicit TunnelFlags(FlagSet& fs);
  const std::string* name;        // --name: fixed public name
  const std::string* auth;        // --auth: user:pass asked of visitors
  const std::string* host;        // --host: local host
  const std::string* hostHeader;  // --host-header: rewrite or preserve
  const std::string* token;       // --token: tunnel token for this run
  const std::string* api;         // --api: API address
};

// One pass from the left: an argument that is non-empty and begins with "-" is a flag; if
// it is exactly "-name" or "--name" for a flag that `flags` defines (every one takes a
// value), the argument after it is its value, whatever it looks like. Everything else is
// positional. This is what lets flags follow the port, since the flag parser stops at the
// first non-flag.
SplitArgs splitFlags(const Args& args, const FlagSet& flags);

// The first value whose trimmed form is non-empty, trimmed; empty when there is none.
std::string firstNonEmpty(const std::vector<std::string>& values);

// The local host, or "localhost" when it is empty.
std::string hostOr(const std::string& host);

// Parses the tunnel command's arguments and resolves its settings into opts (reading the
// environment and the configuration file). On a usage error writes the message to
// stderr_ and returns 2; otherwise returns 0.
int tunnelOptions(const Args& args, std::ostream& stderr_, tunnelclient::Options& opts);

// Knobs of a run that tests turn; the defaults are the program's.
struct TunnelHooks {
  // The real length of one second of back-off. Messages always show the back-off itself
  // ("retrying in 4s"); only the wait is scaled.
  std::chrono::nanoseconds backoffSecond = std::chrono::seconds(1);
  // Keepalive ping period of every tunnel of the run.
  std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(20);
};

// The connect–serve–reconnect loop. Returns 1 when the service refuses with a status from
// 400 to 499 other than 429, or when the first attempt fails without a token; 0 when ctx
// is cancelled (with the closing line only if it was serving). Request log lines go to
// stdout_, which must outlive every task the run leaves behind on the io_context.
boost::asio::awaitable<int> runTunnel(Context& ctx, std::ostream& stdout_, std::ostream& stderr_,
                                      tunnelclient::Options opts, TunnelHooks hooks = {});

// The log line of one finished request, without its line feed, for the local time `local`:
// "  09:05:03  GET    /index.html  200  12ms", then "  (error)" when it carries one.
std::string formatRequestLine(const std::tm& local, const tunnelclient::Request& r);

// Writes the request's log line, stamped with the current local time, to stdout_ in one
// write and flushes it. Called from forwarding tasks, possibly many at once.
void logRequest(std::ostream& stdout_, const tunnelclient::Request& r);

}  // namespace vorlen
