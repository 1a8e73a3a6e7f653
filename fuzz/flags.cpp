// The tunnel command's arguments: splitFlags over the tunnel flag set, then the flag
// parser over the flag part, as `vorlen tunnel` does before it reads any setting.
//
// Input: the arguments, separated by NUL bytes. splitFlags must keep every argument, in
// order, in one of its two parts.
#include "platform/flags.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vorlen/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) args.clear();

  std::ostringstream out;
  vorlen::FlagSet fs("tunnel", out);
  const vorlen::TunnelFlags flags(fs);
  const vorlen::SplitArgs split = vorlen::splitFlags(args, fs);

  // Both parts keep the arguments' order, and together they hold each argument once.
  const auto inOrder = [&](const std::vector<std::string>& part) {
    std::size_t i = 0;
    for (const auto& a : args) {
      if (i < part.size() && part[i] == a) ++i;
    }
    return i == part.size();
  };
  if (split.flags.size() + split.positional.size() != args.size() || !inOrder(split.flags) ||
      !inOrder(split.positional)) {
    std::fprintf(stderr, "fuzz: splitFlags lost, added or moved an argument\n");
    std::abort();
  }

  if (!fs.Parse(split.flags)) {
    volatile std::size_t sink = flags.name->size() + flags.auth->size() + flags.host->size() +
                                flags.hostHeader->size() + flags.token->size() + flags.api->size() +
                                fs.Args().size();
    (void)sink;
  }
  return 0;
}
