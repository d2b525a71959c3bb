#pragma once
// One side of the dev handshake under test against a hand-scripted other side: an io_context,
// the two ends of an in-memory pipe between them, bounded waits, and the keys and nonces the
// scripts use.
//
// Header only: the tests that use it link the tunnel library themselves.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "ostreld/core/duplex_pipe.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/testing/co_run.hpp"

namespace ostreld::testing {

/// The identity whose Ed25519 seed is 32 bytes of `fill`.
inline core::Identity identity_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  auto id = core::Identity::from_seed(seed);
  if (!id)
    std::abort();
  return std::move(*id);
}

/// `n` bytes counting up from 0 in steps of `step` (modulo 256).
inline std::vector<std::uint8_t> counting(std::size_t n, unsigned step = 1) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * step);
  return b;
}

/// An Ed25519 signature (R, S) turned into (R, S + L), L the group order: the same point
/// equation holds, but S is no longer canonical (below L).
inline std::vector<std::uint8_t> plus_group_order(std::vector<std::uint8_t> signature) {
  static constexpr std::array<std::uint8_t, 32> L = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + L[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

/// A fixture with an io_context and a pipe between `near_` (the side under test) and `far_`
/// (the script). At the end both ends stop sending and whatever still runs on the pipe, such as
/// a multiplexer's driver, is let finish.
class ScriptedPipeTest : public ::testing::Test {
 protected:
  /// `capacity`: what each direction of the pipe buffers.
  explicit ScriptedPipeTest(std::size_t capacity = 65536) {
    auto [a, b] = core::make_duplex_pipe(io_.get_executor(), capacity);
    near_ = std::make_shared<core::DuplexStream>(std::move(a));
    far_ = std::make_shared<core::DuplexStream>(std::move(b));
  }

  void TearDown() override {
    near_->shutdown_send();
    far_->shutdown_send();
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
  }

  /// Starts `body` on the io_context; `wait` gives its result.
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
  }

  /// The result of a body started with `start`, within the bound of `get_bounded`.
  template <typename T>
  T wait(std::future<T>& fut) {
    return get_bounded(io_, fut);
  }

  boost::asio::io_context io_;
  std::shared_ptr<core::DuplexStream> near_, far_;
};

}  // namespace ostreld::testing
