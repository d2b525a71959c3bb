#pragma once
// Installing the process-wide log pipeline from the environment.

#include <optional>
#include <string>

#include "ostreld/core/log.hpp"

namespace ostreld {

/// The environment variable holding the log filter directives.
inline constexpr const char* LOG_FILTER_VAR = "OSTREL_LOG";

/// The filter for the raw bytes of the filter variable: unset or not valid UTF-8 gives the single
/// directive `info`; otherwise the directive rules of `core::LogFilter::from_env_value`.
core::LogFilter log_filter_from_env(const std::optional<std::string>& raw);

/// Whether log lines are coloured for the raw bytes of `NO_COLOR`: on unless it holds a
/// non-empty UTF-8 value (whether standard output is a terminal plays no part).
bool log_colour_from_env(const std::optional<std::string>& no_color);

/// Installs, once per process, the pipeline writing one line per event on standard output with
/// the filter of `OSTREL_LOG` and the colour switch of `NO_COLOR`. A later call, or one made
/// after any other sink was installed, changes nothing and reports nothing.
void init_logging();

}  // namespace ostreld
