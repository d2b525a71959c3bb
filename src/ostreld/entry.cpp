#include "ostreld/ostreld/entry.hpp"

#include <cstdio>

#include <boost/asio/io_context.hpp>

#include "ostreld/platform/platform.hpp"

namespace ostreld {

int main_entry(int, char**) {
  platform::process_startup();
  boost::asio::io_context io(static_cast<int>(platform::online_processors().value_or(1)));
  std::fputs("ostreld 0.1.0\n", stdout);
  return 0;
}

}  // namespace ostreld
