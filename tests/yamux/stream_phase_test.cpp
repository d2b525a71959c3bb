// A stream's phase from tables: every phase a stream can be in, by every event, gives the next
// phase and what the connection must do; every phase gives what reads, writes and FINs find.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ostreld/yamux/stream_phase.hpp"

namespace ostreld::yamux {
namespace {

namespace asio = boost::asio;
using Send = StreamPhase::Send;
using Recv = StreamPhase::Recv;
using End = StreamPhase::End;
using Signal = StreamPhase::Signal;
using Step = StreamPhase::Step;

// Builds a phase from its three parts through `StreamPhase::of`, which rejects combinations that
// are no phase; on rejection it records a failure and falls back to a default-constructed phase,
// so the named constants below are still initialized.
StreamPhase phase(Send s, Recv r, End e) {
  auto p = StreamPhase::of(s, r, e);
  EXPECT_TRUE(p.has_value()) << "not a phase";
  return p.value_or(StreamPhase());
}

// The eleven phases a stream can be in, named after their parts: our side, the peer's side
// (O open, F closed by FIN).
const StreamPhase LIVE_OO = phase(Send::Open, Recv::Open, End::Live);
// Only our side has sent its FIN; the peer can still send data to us.
const StreamPhase LIVE_FO = phase(Send::FinSent, Recv::Open, End::Live);
const StreamPhase LIVE_OF = phase(Send::Open, Recv::FinReceived, End::Live);
// Closed is only valid once both sides have sent their FIN, so there is no closed phase with an
// open side.
const StreamPhase CLOSED = phase(Send::FinSent, Recv::FinReceived, End::Closed);
const StreamPhase RESET_OO = phase(Send::Open, Recv::Open, End::Reset);
const StreamPhase RESET_FO = phase(Send::FinSent, Recv::Open, End::Reset);
const StreamPhase RESET_OF = phase(Send::Open, Recv::FinReceived, End::Reset);
// This phase is reached only from CLOSED, by a reset or a received RST, because a reset while live
// never leaves both sides at F.
const StreamPhase RESET_FF = phase(Send::FinSent, Recv::FinReceived, End::Reset);
// There is no ABORTED_FF: a closed connection leaves CLOSED as it is.
const StreamPhase ABORTED_OO = phase(Send::Open, Recv::Open, End::Aborted);
const StreamPhase ABORTED_FO = phase(Send::FinSent, Recv::Open, End::Aborted);
const StreamPhase ABORTED_OF = phase(Send::Open, Recv::FinReceived, End::Aborted);

// Indexes `ends` by the numeric value of `End`, so the strings must keep that enum's order; for
// example, RESET_FO prints as "reset FO".
std::string name_of(const StreamPhase& p) {
  const char* ends[] = {"live", "closed", "reset", "aborted"};
  std::string out = ends[static_cast<int>(p.end())];
  out += p.send() == Send::Open ? " O" : " F";
  out += p.recv() == Recv::Open ? "O" : "F";
  return out;
}

}  // namespace

// For the failure messages.
void PrintTo(const StreamPhase& p, std::ostream* os) {
  *os << name_of(p);
}
// Indexes `signals` by the numeric value of `Signal`, in the order None, Fin, Rst.
void PrintTo(const StreamPhase::Step& s, std::ostream* os) {
  const char* signals[] = {"nothing", "FIN", "RST"};
  *os << "send " << signals[static_cast<int>(s.send)] << (s.leaves ? ", leave" : ", stay");
}

namespace {

// The enumerator order fixes the column order of TRANSITIONS and the order of EVENT_NAMES; all
// three must change together.
enum class Event : std::uint8_t {
  Shutdown,
  FinReceived,
  Reset,
  RstReceived,
  Release,
  ConnectionClosed
};
constexpr std::size_t EVENTS = 6;
constexpr const char* EVENT_NAMES[EVENTS] = {"shutdown",     "FIN received", "reset",
                                             "RST received", "release",      "connection closed"};

// Changes `p` in place through the matching method and returns the step that method reports, so
// the tests can compare both the new phase and the step.
Step apply(StreamPhase& p, Event e) {
  switch (e) {
    case Event::Shutdown:
      return p.shutdown();
    case Event::FinReceived:
      return p.fin_received();
    case Event::Reset:
      return p.reset();
    case Event::RstReceived:
      return p.rst_received();
    case Event::Release:
      return p.release();
    case Event::ConnectionClosed:
      return p.connection_closed();
  }
  // Reached only for a value outside the enumerators; it then reports NOTHING.
  return {};
}

// A step is the frame the connection must send plus whether the stream leaves the connection's
// map; these are the only five combinations the table uses.
constexpr Step NOTHING{};
constexpr Step LEAVE{Signal::None, true};
constexpr Step FIN{Signal::Fin, false};
constexpr Step FIN_LEAVE{Signal::Fin, true};
constexpr Step RST_LEAVE{Signal::Rst, true};

struct Outcome {
  StreamPhase next;
  Step step;
};

struct Row {
  StreamPhase from;
  // By event, in the order of `Event`.
  std::array<Outcome, EVENTS> on;
};

// clang-format off
const Row TRANSITIONS[] = {
    //            shutdown                FIN received           reset                  RST received         release                 connection closed
    {LIVE_OO,    {{{LIVE_FO, FIN},        {LIVE_OF, NOTHING},    {RESET_OO, RST_LEAVE}, {RESET_OO, LEAVE},   {RESET_OO, RST_LEAVE},  {ABORTED_OO, LEAVE}}}},
    {LIVE_FO,    {{{LIVE_FO, NOTHING},    {CLOSED, LEAVE},       {RESET_FO, RST_LEAVE}, {RESET_FO, LEAVE},   {RESET_FO, RST_LEAVE},  {ABORTED_FO, LEAVE}}}},
    {LIVE_OF,    {{{CLOSED, FIN_LEAVE},   {LIVE_OF, NOTHING},    {RESET_OF, RST_LEAVE}, {RESET_OF, LEAVE},   {CLOSED, FIN_LEAVE},    {ABORTED_OF, LEAVE}}}},
    {CLOSED,     {{{CLOSED, NOTHING},     {CLOSED, NOTHING},     {RESET_FF, NOTHING},   {RESET_FF, NOTHING}, {CLOSED, NOTHING},      {CLOSED, NOTHING}}}},
    {RESET_OO,   {{{RESET_OO, NOTHING},   {RESET_OO, NOTHING},   {RESET_OO, NOTHING},   {RESET_OO, NOTHING}, {RESET_OO, NOTHING},    {RESET_OO, NOTHING}}}},
    {RESET_FO,   {{{RESET_FO, NOTHING},   {RESET_FO, NOTHING},   {RESET_FO, NOTHING},   {RESET_FO, NOTHING}, {RESET_FO, NOTHING},    {RESET_FO, NOTHING}}}},
    {RESET_OF,   {{{RESET_OF, NOTHING},   {RESET_OF, NOTHING},   {RESET_OF, NOTHING},   {RESET_OF, NOTHING}, {RESET_OF, NOTHING},    {RESET_OF, NOTHING}}}},
    {RESET_FF,   {{{RESET_FF, NOTHING},   {RESET_FF, NOTHING},   {RESET_FF, NOTHING},   {RESET_FF, NOTHING}, {RESET_FF, NOTHING},    {RESET_FF, NOTHING}}}},
    {ABORTED_OO, {{{ABORTED_OO, NOTHING}, {ABORTED_OO, NOTHING}, {RESET_OO, NOTHING},   {RESET_OO, NOTHING}, {ABORTED_OO, NOTHING},  {ABORTED_OO, NOTHING}}}},
    {ABORTED_FO, {{{ABORTED_FO, NOTHING}, {ABORTED_FO, NOTHING}, {RESET_FO, NOTHING},   {RESET_FO, NOTHING}, {ABORTED_FO, NOTHING},  {ABORTED_FO, NOTHING}}}},
    {ABORTED_OF, {{{ABORTED_OF, NOTHING}, {ABORTED_OF, NOTHING}, {RESET_OF, NOTHING},   {RESET_OF, NOTHING}, {ABORTED_OF, NOTHING},  {ABORTED_OF, NOTHING}}}},
};
// clang-format on

TEST(StreamPhase, EveryPhaseByEveryEventGivesTheNextPhaseAndTheStep) {
  // Checks each of the 66 cells: every row against each of the six events.
  for (const Row& row : TRANSITIONS) {
    for (std::size_t e = 0; e < EVENTS; ++e) {
      SCOPED_TRACE(name_of(row.from) + " on " + EVENT_NAMES[e]);
      StreamPhase p = row.from;
      // The index converts to an Event only because the enumerators run from 0 to EVENTS - 1.
      const Step step = apply(p, static_cast<Event>(e));
      EXPECT_EQ(p, row.on[e].next);
      EXPECT_EQ(step, row.on[e].step);
      // The connection's map follows the phase: a stream leaves it exactly when it stops being
      // live, and only a live stream has anyone to send a frame to.
      EXPECT_EQ(step.leaves, row.from.live() && !p.live());
      // For example, CLOSED on reset becomes RESET_FF but sends nothing, since the stream has
      // already left the map.
      if (!row.from.live()) {
        EXPECT_EQ(step.send, Signal::None);
      }
    }
  }
}

TEST(StreamPhase, TheTableHoldsEveryPhaseAndEveryOneIsReachedFromANewStream) {
  // Tries all 16 combinations of the three parts and keeps the ones `of` accepts.
  std::vector<StreamPhase> legal;
  for (Send s : {Send::Open, Send::FinSent})
    for (Recv r : {Recv::Open, Recv::FinReceived})
      for (End e : {End::Live, End::Closed, End::Reset, End::Aborted})
        if (auto p = StreamPhase::of(s, r, e))
          legal.push_back(*p);
  // Both sides must hold eleven phases; together with the loop below, this shows every legal phase
  // has a row.
  ASSERT_EQ(legal.size(), std::size(TRANSITIONS));
  for (const StreamPhase& p : legal) {
    EXPECT_TRUE(std::ranges::any_of(TRANSITIONS, [&](const Row& row) { return row.from == p; }))
        << name_of(p) << " has no row";
  }
  // A new stream starts live with both sides open; the search below starts from that phase.
  EXPECT_EQ(StreamPhase(), LIVE_OO);

  // Breadth first from a new stream, through the phase's own transitions.
  std::vector<StreamPhase> seen{StreamPhase()};
  std::deque<StreamPhase> todo{StreamPhase()};
  while (!todo.empty()) {
    const StreamPhase from = todo.front();
    todo.pop_front();
    for (std::size_t e = 0; e < EVENTS; ++e) {
      StreamPhase p = from;
      (void)apply(p, static_cast<Event>(e));
      // The transitions must be closed: no event may take a legal phase to a combination `of`
      // would reject.
      EXPECT_TRUE(std::ranges::find(legal, p) != legal.end()) << name_of(p) << " is no phase";
      if (std::ranges::find(seen, p) == seen.end()) {
        seen.push_back(p);
        todo.push_back(p);
      }
    }
  }
  // Every legal phase must be reachable. For example, RESET_FF can be reached only through CLOSED.
  EXPECT_EQ(seen.size(), legal.size());
}

TEST(StreamPhase, EachPhaseTellsWhatReadsWritesAndShutdownsFind) {
  // A default error code means the operation finds no error.
  const boost::system::error_code none;
  const auto reset = asio::error::make_error_code(asio::error::connection_reset);
  const auto shut = asio::error::make_error_code(asio::error::shut_down);
  const auto broken = asio::error::make_error_code(asio::error::broken_pipe);
  const auto aborted = asio::error::make_error_code(asio::error::connection_aborted);
  const auto eof = asio::error::make_error_code(asio::error::eof);
  // Gives, for one phase, the error a write, a shutdown and a read end find, whether the phase
  // takes flow-control credit, and whether it keeps buffered data.
  struct Case {
    StreamPhase p;
    boost::system::error_code write, shutdown, read;
    bool credit;
    bool keeps;
  };
  // Once a side has sent its FIN, later writes report `shut_down`, and a shutdown finds nothing to
  // do. Once the peer has sent its FIN, reads end with `eof`. A reset makes every operation report
  // `connection_reset`. Reads keep their `eof` after an abort if the peer's FIN had already
  // arrived.
  const Case cases[] = {
      {LIVE_OO, none, none, none, true, true},
      {LIVE_FO, shut, none, none, true, true},
      {LIVE_OF, none, none, eof, false, true},
      {CLOSED, shut, none, eof, false, true},
      {RESET_OO, reset, reset, reset, false, false},
      {RESET_FO, reset, reset, reset, false, false},
      {RESET_OF, reset, reset, reset, false, false},
      {RESET_FF, reset, reset, reset, false, false},
      {ABORTED_OO, broken, broken, aborted, false, false},
      {ABORTED_FO, shut, none, aborted, false, false},
      {ABORTED_OF, broken, broken, eof, false, false},
  };
  // Compares only the count against the table, not which phases the cases cover.
  ASSERT_EQ(std::size(cases), std::size(TRANSITIONS));
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.p));
    EXPECT_EQ(c.p.write_error(), c.write);
    EXPECT_EQ(c.p.shutdown_error(), c.shutdown);
    EXPECT_EQ(c.p.read_end(), c.read);
    EXPECT_EQ(c.p.takes_credit(), c.credit);
    EXPECT_EQ(c.p.keeps_data(), c.keeps);
  }
}

}  // namespace
}  // namespace ostreld::yamux
