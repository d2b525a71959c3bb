#pragma once
// The Go test relay for tests: a `GoRelayProcess` whose failures, unless the options take them,
// are test failures; with everything else of relay_run.hpp.

#include "ostreld/testing/relay_run.hpp"

namespace ostreld::testing {

/// The Go relay of a test (see `GoRelayProcess`). Each failure goes to `options.complain`
/// when set, otherwise it is a test failure.
class GoRelay : public GoRelayProcess {
 public:
  explicit GoRelay(GoRelayOptions options);
};

}  // namespace ostreld::testing
