#include "cmd/vorlen/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "cmd/vorlen/config.h"
#include "platform/duration.h"
#include "platform/flags.h"
#include "platform/quote.h"
#include "platform/text.h"

namespace vorlen {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tunnelclient::APIError;
using tunnelclient::Options;
using tunnelclient::Request;

// The back-off starts at one second and doubles after each wait while below 30 seconds:
// 1, 2, 4, 8, 16, 32, 32 ... seconds.
constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kBackoffDoublingLimit{30};

// Writes text as one piece and pushes it out at once: standard output is often a pipe,
// and lines written by different tasks must not mix.
void writeNow(std::ostream& w, const std::string& text) {
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
  w.flush();
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isFatalRefusal(const Error& err) {
  const auto* refusal = err.As<APIError>();
  return refusal != nullptr && refusal->Status >= 400 && refusal->Status <= 499 &&
         refusal->Status != 429;
}

// Waits for the back-off or for the context, whichever comes first.
asio::awaitable<void> sleepOrDone(Context& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
}

// Cancels ctx on every SIGINT or SIGTERM: the first one stops the run, later ones are
// absorbed instead of ending the process while the run winds down.
void watchSignals(asio::signal_set& signals, Context& ctx) {
  signals.async_wait([&signals, &ctx](ErrorCode ec, int) {
    if (ec == asio::error::operation_aborted) return;
    ctx.Cancel();
    watchSignals(signals, ctx);
  });
}

}  // namespace

TunnelFlags::TunnelFlags(FlagSet& fs)
    : name(fs.String("name", "", "fixed name")),
      auth(fs.String("auth", "", "user:pass")),
      host(fs.String("host", "localhost", "local host")),
      hostHeader(fs.String("host-header", "rewrite", "rewrite or preserve")),
      token(fs.String("token", "", "tunnel token")),
      api(fs.String("api", "", "API address")) {}

SplitArgs splitFlags(const Args& args, const FlagSet& flags) {
  SplitArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a.front() != '-') {
      out.positional.push_back(a);
      continue;
    }
    out.flags.push_back(a);
    // The flag's name after one or two dashes; "=" in it means the value came along.
    std::string_view name = a;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (flags.TakesValue(name) && i + 1 < args.size()) out.flags.push_back(args[++i]);
  }
  return out;
}

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string hostOr(const std::string& host) { return host.empty() ? "localhost" : host; }

int tunnelOptions(const Args& args, std::ostream& stderr_, Options& opts) {
  FlagSet fs("tunnel", stderr_);
  const TunnelFlags flags(fs);

  const SplitArgs split = splitFlags(args, fs);
  if (Error err = fs.Parse(split.flags)) {
    stderr_.flush();
    return 2;
  }
  if (split.positional.size() != 1) {
    writeNow(stderr_, "vorlen: give the local port, e.g. `vorlen tunnel 3000`\n");
    return 2;
  }
  const std::optional<std::int64_t> port = ParseInteger(split.positional.front());
  if (!port) {
    writeNow(stderr_, "vorlen: " + Quote(split.positional.front()) + " isn't a port number\n");
    return 2;
  }

  const config cfg = loadConfig();
  opts = Options{};
  opts.API = firstNonEmpty({*flags.api, envOrEmpty("VORLEN_API"), cfg.API, settings::kDefaultAPI});
  opts.Token = firstNonEmpty({*flags.token, envOrEmpty("VORLEN_TOKEN"), cfg.Token});
  opts.Port = *port;
  opts.LocalHost = *flags.host;
  opts.Name = *flags.name;
  opts.Auth = *flags.auth;
  opts.HostHeader = *flags.hostHeader;
  return 0;
}

asio::awaitable<int> runTunnel(Context& ctx, std::ostream& stdout_, std::ostream& stderr_,
                               Options opts, TunnelHooks hooks) {
  bool connected = false;  // a connection has succeeded in this run
  std::chrono::seconds backoff = kFirstBackoff;
  // Forwarding tasks may report after this coroutine has returned: the callback holds
  // only the writer.
  std::ostream* out = &stdout_;
  auto onRequest = [out](Request r) { logRequest(*out, r); };

  for (;;) {
    auto [tunnel, err] = co_await tunnelclient::Connect(ctx, opts);
    if (err) {
      if (ctx.Done()) co_return 0;
      // Error texts may carry the service's own words: they are printed escaped.
      if (isFatalRefusal(err)) {
        writeNow(stderr_, "vorlen: " + EscapeControls(err.As<APIError>()->Message) + "\n");
        co_return 1;
      }
      if (!connected && opts.Token.empty()) {
        writeNow(stderr_, "vorlen: " + EscapeControls(err.Text()) + "\n");
        co_return 1;
      }
      writeNow(stderr_, "vorlen: " + EscapeControls(err.Text()) + " \u2014 retrying in " +
                            FormatDuration(backoff) + "\n");
      co_await sleepOrDone(ctx, backoff.count() * hooks.backoffSecond);
      if (ctx.Done()) co_return 0;
      if (backoff < kBackoffDoublingLimit) backoff *= 2;
      continue;
    }

    const std::string url = EscapeControls(tunnel->URL);
    if (!connected) {
      writeNow(stdout_, "\n  " + url + "  \u2192  http://" + hostOr(opts.LocalHost) + ":" +
                            std::to_string(opts.Port) + "\n\n  Ctrl+C to stop.\n\n");
    } else {
      writeNow(stdout_, "  reconnected: " + url + "\n");
    }
    connected = true;
    backoff = kFirstBackoff;
    // Later attempts, failed ones included, ask for the same public address again.
    opts.Resume = tunnel->URL;

    tunnel->SetPingPeriod(hooks.pingPeriod);
    const Error served = co_await tunnel->Serve(ctx, onRequest);
    if (ctx.Done()) {
      tunnel->Close();
      writeNow(stdout_, "\n  Tunnel closed.\n");
      co_return 0;
    }
    if (served.Is(tunnelmux::Errc::kTaskFailed)) {
      // A fault of this program, not of the connection: reconnecting would not mend it.
      writeNow(stderr_, "vorlen: " + EscapeControls(served.Text()) + "\n");
      co_return 1;
    }
    // The session has ended by itself; the old tunnel needs no further call.
    writeNow(stderr_, "vorlen: connection lost, reconnecting\u2026\n");
  }
}

std::string formatRequestLine(const std::tm& local, const Request& r) {
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  // Method and path are the visitor's own text.
  std::string method = EscapeControls(r.Method);
  if (method.size() < 6) method.resize(6, ' ');
  std::string line = std::string("  ") + clock + "  " + method + " " + EscapeControls(r.Path) +
                     "  " + std::to_string(r.Status) + "  " +
                     FormatDuration(RoundToMillisecond(r.Duration));
  if (r.Err) line += "  (" + EscapeControls(r.Err.Text()) + ")";
  return line;
}

void logRequest(std::ostream& stdout_, const Request& r) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  writeNow(stdout_, formatRequestLine(local, r) + "\n");
}

int cmdTunnel(const Args& args, std::ostream& stdout_, std::ostream& stderr_) {
  Options opts;
  if (int code = tunnelOptions(args, stderr_, opts); code != 0) return code;

  // The io_context is never destroyed: destroying it waits for a name lookup still in
  // progress (lookups cannot be interrupted), which would hold the process for as long as
  // the resolver takes after the user pressed Ctrl+C. It stays stopped and is reclaimed
  // when the process ends, which the caller does next.
  static auto* parked = new std::vector<std::unique_ptr<asio::io_context>>();
  auto& ioc = *parked->emplace_back(std::make_unique<asio::io_context>());

  Context ctx(ioc.get_executor());
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  watchSignals(signals, ctx);

  std::optional<int> code;
  std::exception_ptr failure;
  asio::co_spawn(ioc, runTunnel(ctx, stdout_, stderr_, std::move(opts)),
                 [&](std::exception_ptr e, int c) {
                   failure = e;
                   code = c;
                   ioc.stop();
                 });
  ioc.run();

  // Default handling of the two signals comes back only now that the run is over. The
  // io_context stays stopped, so tasks still pending (a late forwarding task, a lookup)
  // never run again and cannot keep the process alive.
  ErrorCode ignored;
  signals.clear(ignored);
  signals.cancel(ignored);
  if (failure) std::rethrow_exception(failure);
  return code.value_or(1);
}

}  // namespace vorlen
