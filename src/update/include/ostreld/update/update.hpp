#pragma once
// The self-update over HTTP: the manifest fetch, the download, and the whole sequence that
// verifies, swaps and restarts (`apply_update`), with the outcome texts of `ostreld update`.
//
//     auto ctx = UpdateContext::current(url, executor);      // the running executable's path
//     auto manifest = co_await fetch_manifest(ctx->manifest_url, *ctx->client);
//     if (manifest && is_newer(manifest->latest, ctx->version))
//       co_await apply_update(*ctx, *manifest, launchd);     // download, verify, swap, restart
//
// Cancellation: the awaitable steps end at once when their coroutine is cancelled (their HTTP
// exchange is dropped, nothing has touched the disk); `swap_binary` and the restart never wait,
// so a cancellation never cuts a swap in half.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostreld/http/client.hpp"
#include "ostreld/service/service.hpp"
#include "ostreld/update/error.hpp"
#include "ostreld/update/manifest.hpp"
#include "ostreld/update/swap.hpp"

namespace ostreld::update {

/// What a self-update works with.
struct UpdateContext {
  std::string manifest_url;
  /// The triple that picks the artifact ("x86_64-apple-darwin").
  std::string target_triple;
  /// The running version ("0.1.0").
  std::string version;
  /// The executable that gets replaced.
  std::filesystem::path exe;
  std::shared_ptr<http::Client> client;
  /// How the swap runs (tests inject faults); the defaults are the real thing.
  SwapOptions swap;

  /// The context of this process: the running executable's path as the kernel reports it, the
  /// fixed triple and version, and a new HTTP client with its default settings on `executor`.
  /// Fails with `UpdateError::Apply` "resolve current exe: {system error}".
  static std::expected<UpdateContext, UpdateError> current(std::string manifest_url,
                                                           boost::asio::any_io_executor executor);
};

/// GETs the manifest at `url` and reads it: a non-2xx status is "manifest returned http {}"
/// (`FetchManifest`, body not read); an announced length over `MANIFEST_CAP` is refused before
/// reading ("manifest is {} bytes, over the {}-byte cap"), a body that runs past it while read
/// ("manifest body is {} bytes, over the {}-byte cap"), both `Manifest`; transport failures are
/// `FetchManifest` with the client's text; then `Manifest::deserialize`.
boost::asio::awaitable<std::expected<Manifest, UpdateError>> fetch_manifest(std::string url,
                                                                            http::Client& client);

/// GETs `entry.url` into memory, reading at most `entry.size` bytes plus one network read: a
/// body (announced or received) longer than `entry.size` fails with "binary is {} bytes, larger
/// than the declared {} bytes"; a non-2xx status with "binary returned http {}"; transport
/// failures with the client's text; all `DownloadBinary`. A shorter body is returned (the size
/// gate of `verify_artifact` catches it). The bytes are the client's body buffer itself: the
/// download is held in memory once.
boost::asio::awaitable<std::expected<std::string, UpdateError>> download_artifact(
    http::Client& client, const TargetEntry& entry);

/// The install road after the decision: the artifact of the context's triple, its download and
/// verification, the swap, the INFO line "self-update: verified + swapped binary, restarting
/// service", then `service.restart()` (its failure is `Restart` and leaves the new executable).
boost::asio::awaitable<std::expected<void, UpdateError>> apply_update(
    const UpdateContext& context, const Manifest& manifest, service::ServiceManager& service);

/// The result of `ostreld update`.
struct UpdateOutcome {
  enum class Kind : std::uint8_t { UpToDate, Available, Updated };
  Kind kind = Kind::UpToDate;
  /// The running version.
  std::string from;
  /// The manifest's `latest` as written (empty for `UpToDate`).
  std::string to;

  static UpdateOutcome up_to_date(std::string current) {
    return {Kind::UpToDate, std::move(current), {}};
  }
  static UpdateOutcome available(std::string from, std::string to) {
    return {Kind::Available, std::move(from), std::move(to)};
  }
  static UpdateOutcome updated(std::string from, std::string to) {
    return {Kind::Updated, std::move(from), std::move(to)};
  }

  /// Appends the outcome's report (every line ending in a line feed) to `out`; `to` is shown
  /// through `core::safe_text`, on one line.
  static void render(std::string& out, const UpdateOutcome& outcome);

  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

}  // namespace ostreld::update
