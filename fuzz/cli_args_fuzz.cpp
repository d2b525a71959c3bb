// Argument vectors from fuzz input: the pieces between NUL bytes. The first byte picks whether
// the configuration variable is set (odd) and the first piece after it is its value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ostreld/ostreld/cli.hpp"

namespace {

void require(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const bool env_set = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> pieces;
  while (true) {
    auto nul = in.find('\0');
    pieces.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos)
      break;
    in.remove_prefix(nul + 1);
  }
  std::optional<std::string> env;
  std::size_t first = 0;
  if (env_set) {
    env = pieces[0];
    first = 1;
  }
  std::vector<std::string> args{"ostreld"};
  args.insert(args.end(), pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());

  auto def = ostreld::Cli::definition_with(env, "/home/u/Library/Application Support/ostrel");
  auto r = ostreld::Cli::parse(def, args);
  if (r) {
    require(!r->config.empty());
    return 0;
  }
  const auto& exit = r.error();
  require(exit.status == 0 || exit.status == 2);
  require(!exit.text.empty() && exit.text.back() == '\n');
  if (exit.status == 2 && args.size() > 1) {
    require(exit.text.starts_with("error: "));
    require(exit.text.ends_with("\n\nFor more information, try '--help'.\n"));
  }
  return 0;
}
