#pragma once
// The streams the relay opens: each names a workspace and a channel in its Open frame and is
// answered with a health reply or proxied to the workspace's server on 127.0.0.1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/async.hpp"
#include "ostreld/ostreld/session.hpp"
#include "ostreld/tunnel/mux.hpp"

namespace ostreld {

/// The size of a proxied stream's buffer: the largest payload of a Data frame the daemon sends.
inline constexpr std::size_t PROXY_BUFFER_BYTES = 16384;
/// One read from a workspace's server fills at most this many Data frames, which go to the
/// stream in one write.
inline constexpr std::size_t BATCH_FRAMES = 4;

/// The uptime a health reply reports: `now - session_up`, saturating at the 64-bit limits, and
/// 0 when the clock went backwards.
std::uint64_t health_uptime_secs(std::int64_t now, std::int64_t session_up);

/// Takes every stream the relay opens and starts a `handle_data_stream` task for it as a member
/// of `streams` (the group the session stops its streams with, which the acceptor itself belongs
/// to); ends (DEBUG) when the multiplexer is closed. Once `streams` takes no more members it ends
/// silently, with the connection still open, at its next accept or the abort of the one in
/// progress; a stream accepted then is dropped.
boost::asio::awaitable<void> accept_data_streams(std::shared_ptr<tunnel::Mux> mux,
                                                 std::shared_ptr<WorkspaceTable> table,
                                                 std::shared_ptr<core::TaskGroup> streams,
                                                 std::string version, std::int64_t session_up);

/// Serves one data stream: reads its Open frame, then answers "health" or proxies "ws", "http"
/// and "file" to the workspace's server; unknown workspaces and channels get one Close frame.
/// Every frame written carries the Open frame's stream number. Failures are logged; an abort
/// (the session stopping its streams) ends it silently.
boost::asio::awaitable<void> handle_data_stream(tunnel::MuxStream stream, std::string version,
                                                std::shared_ptr<WorkspaceTable> table,
                                                std::int64_t session_up);

}  // namespace ostreld
