#include "tunnelclient/handshake.h"

#include <algorithm>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/text.h"
#include "tunnelclient/options.h"

namespace tunnelclient {

namespace urls = boost::urls;

std::string APIAddress::dialPort() const {
  if (!port.empty()) return port;
  return plain ? "80" : "443";
}

std::optional<APIAddress> parseAPIAddress(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  auto parsed = urls::parse_uri(api);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // Boost.URL 1.81 takes "https://host:abc" as an empty port followed by the path "abc":
  // a path after an authority always starts with "/", so anything else is a bad port.
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;

  APIAddress a;
  a.plain = urls::grammar::ci_is_equal(u.scheme(), "http");
  switch (u.host_type()) {
    case urls::host_type::name:
    case urls::host_type::ipv4:
      break;
    case urls::host_type::ipv6:
      a.ipLiteral = true;
      break;
    default:  // an IPvFuture literal cannot be dialled
      return std::nullopt;
  }
  if (u.host_type() == urls::host_type::ipv4) a.ipLiteral = true;
  a.host = std::string(u.encoded_host());
  a.name = std::string(u.encoded_host_address());
  // Percent-escapes (an encoded name or an IPv6 zone) would have to be decoded before
  // dialling and re-encoded for "Host"; such addresses are refused instead.
  if (a.name.find('%') != std::string::npos) return std::nullopt;
  if (u.has_port()) {
    const std::string_view port = u.port();
    // Boost.URL 1.81 reports a port that does not fit 16 bits as number 0.
    const bool allZero = std::all_of(port.begin(), port.end(), [](char c) { return c == '0'; });
    if (!port.empty() && u.port_number() == 0 && !allZero) return std::nullopt;
    a.port = std::string(port);
  }
  return a;
}

std::string cleanHeaderValue(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto first = std::find_if_not(out.begin(), out.end(), blank);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), blank).base();
  if (first >= last) return {};
  return std::string(first, last);
}

std::string composeUpgradeRequest(const APIAddress& addr, const Options& opts) {
  // Fields other than Host and User-Agent, already in ascending byte order of their names.
  std::vector<std::pair<std::string_view, std::string>> fields;
  fields.emplace_back("Authorization", "Bearer " + opts.Token);
  fields.emplace_back("Connection", "Upgrade");
  fields.emplace_back("Upgrade", "vorlen-tunnel/1");
  if (!opts.Auth.empty()) fields.emplace_back("X-Vorlen-Tunnel-Auth", opts.Auth);
  if (vorlen::EqualFold(opts.HostHeader, "preserve")) {
    fields.emplace_back("X-Vorlen-Tunnel-Host-Header", "preserve");
  }
  if (!opts.Name.empty()) fields.emplace_back("X-Vorlen-Tunnel-Name", opts.Name);
  fields.emplace_back("X-Vorlen-Tunnel-Port", std::to_string(opts.Port));
  if (!opts.Resume.empty()) fields.emplace_back("X-Vorlen-Tunnel-Resume", opts.Resume);

  std::string req;
  req.reserve(512);
  req.append("GET ").append(connectPath).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(cleanHeaderValue(addr.hostPort())).append("\r\n");
  req.append("User-Agent: ").append(userAgent).append("\r\n");
  for (const auto& [name, value] : fields) {
    req.append(name).append(": ").append(cleanHeaderValue(value)).append("\r\n");
  }
  req.append("\r\n");
  return req;
}

refusalBody decodeRefusal(std::string_view body) {
  refusalBody out;
  auto j = vorlen::DecodeFirstValue(body);
  if (!j || !j->is_object()) return out;
  out.Error = vorlen::StringMember(*j, "error");
  out.Code = vorlen::StringMember(*j, "code");
  return out;
}

std::string statusText(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  line.remove_prefix(sp + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line);
}

}  // namespace tunnelclient
