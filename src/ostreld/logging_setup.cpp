#include "ostreld/ostreld/logging_setup.hpp"

#include "ostreld/core/text.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld {

core::LogFilter log_filter_from_env(const std::optional<std::string>& raw) {
  if (!raw || !core::is_valid_utf8(*raw))
    return core::LogFilter::from_env_value(std::nullopt);
  return core::LogFilter::from_env_value(*raw);
}

bool log_colour_from_env(const std::optional<std::string>& no_color) {
  // A value that is not valid UTF-8 counts as no value at all.
  return !no_color || no_color->empty() || !core::is_valid_utf8(*no_color);
}

void init_logging() {
  auto filter = log_filter_from_env(platform::env_var(LOG_FILTER_VAR));
  bool colour = log_colour_from_env(platform::env_var("NO_COLOR"));
  // An already installed pipeline stays; that is not worth a message.
  (void)core::install_log_sink(std::move(filter), colour, 1);
}

}  // namespace ostreld
