/*
 * Makes relay problems fail the current test unless the caller supplied its own complain handler.
 */
#include "ostreld/testing/go_relay.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace ostreld::testing {
namespace {

GoRelayOptions failing_the_test(GoRelayOptions options) {
  if (!options.complain)
    options.complain = [](const std::string& why) { ADD_FAILURE() << why; };
  return options;
}

}  // namespace

GoRelay::GoRelay(GoRelayOptions options) : GoRelayProcess(failing_the_test(std::move(options))) {}

}  // namespace ostreld::testing
