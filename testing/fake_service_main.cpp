// fake-service: the tests' fake of the service's API as a program, for trying the client
// by hand on this machine.
//
//   build/fake-service --listen 127.0.0.1:8700 --visitors 127.0.0.1:8701
//   VORLEN_API=http://127.0.0.1:8700 VORLEN_TOKEN=vlt_test build/vorlen tunnel 8000
//   curl http://127.0.0.1:8701/
//
// With --tls it serves TLS with a certificate from a throwaway CA made at start; the CA's
// certificate is written to a temporary file that the client must trust through
// SSL_CERT_FILE (the program prints the line to use). Ctrl+C stops it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_service.h"
#include "testing/tls_certs.h"

namespace {

constexpr char kUsage[] =
    "usage: fake-service [--listen 127.0.0.1:PORT] [--visitors 127.0.0.1:PORT] [--tls]\n"
    "                    [--url URL] [--id ID]\n"
    "Answers tunnel upgrades on --listen (port 0 picks one) and turns each connection to\n"
    "--visitors into a stream of the newest tunnel.\n";

// The port of "127.0.0.1:PORT"; only the loopback address is served.
std::optional<std::uint16_t> loopbackPort(std::string_view addr) {
  constexpr std::string_view host = "127.0.0.1:";
  if (!addr.starts_with(host)) return std::nullopt;
  addr.remove_prefix(host.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(addr.data(), addr.data() + addr.size(), port);
  if (ec != std::errc() || end != addr.data() + addr.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

int main(int argc, char** argv) {
  vorlen::testing::FakeServiceOptions opts;
  std::optional<std::uint16_t> visitors;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--listen" && hasValue) {
      auto port = loopbackPort(argv[++i]);
      if (!port) {
        std::cerr << "fake-service: --listen takes 127.0.0.1:PORT\n";
        return 2;
      }
      opts.port = *port;
    } else if (arg == "--visitors" && hasValue) {
      visitors = loopbackPort(argv[++i]);
      if (!visitors) {
        std::cerr << "fake-service: --visitors takes 127.0.0.1:PORT\n";
        return 2;
      }
    } else if (arg == "--url" && hasValue) {
      opts.url = argv[++i];
    } else if (arg == "--id" && hasValue) {
      opts.id = argv[++i];
    } else {
      std::cerr << kUsage;
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
  }

  std::optional<vorlen::testing::TempFile> caFile;
  if (tls) {
    auto ca = vorlen::testing::TestCA::Make("fake-service throwaway CA");
    opts.tls = ca.Issue({"localhost"}, {"127.0.0.1"});
    caFile.emplace(ca.CertPEM());
  }

  boost::asio::io_context ioc;
  vorlen::testing::FakeService service(ioc.get_executor(), opts);
  std::cout << "api " << service.URL() << "\n";
  if (caFile) std::cout << "trust export SSL_CERT_FILE=" << caFile->Path() << "\n";
  if (visitors) {
    const auto port = service.ListenVisitors(*visitors);
    std::cout << "visitors http://127.0.0.1:" << port << "\n";
  }
  std::cout.flush();

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    service.Close();
    ioc.stop();
  });
  ioc.run();
  return 0;
}
