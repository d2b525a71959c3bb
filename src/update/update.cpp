/*
 * Runs the network and install steps of a self-update. `UpdateContext::current` builds the context
 * of this process. `fetch_manifest` and `download_artifact` each send a GET and judge the response
 * head (status, announced length) before reading a capped body. `apply_update` chains target
 * lookup, download, verification, swap and service restart, and stops at the first error.
 * `UpdateOutcome::render` turns the command's result into report text.
 */
#include "ostreld/update/update.hpp"

#include <utility>

#include <fmt/format.h>

#include "ostreld/core/log.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::update {
namespace {

namespace asio = boost::asio;
using core::LogField;

constexpr std::string_view TARGET = "ostreld::update";

// Only 200 to 299 count as success; any other status that reaches this check is a failure.
bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// A view into the string's bytes; it is valid only while that string lives unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Fails only when the executable path cannot be resolved. The triple and version come from fixed
// core constants. The client is held by `shared_ptr`, so copies of the context share one client.
std::expected<UpdateContext, UpdateError> UpdateContext::current(std::string manifest_url,
                                                                 asio::any_io_executor executor) {
  auto exe = platform::executable_path();
  if (!exe) {
    return std::unexpected(
        UpdateError::apply("resolve current exe: " + core::IoError(exe.error()).to_string()));
  }
  UpdateContext context;
  context.manifest_url = std::move(manifest_url);
  context.target_triple = std::string(core::TARGET_TRIPLE);
  context.version = std::string(core::VERSION);
  context.exe = std::move(*exe);
  context.client = std::make_shared<http::Client>(std::move(executor));
  return context;
}

asio::awaitable<std::expected<Manifest, UpdateError>> fetch_manifest(std::string url,
                                                                     http::Client& client) {
  http::Request request;
  request.url = std::move(url);
  auto exchange = co_await client.send(std::move(request));
  if (!exchange)
    co_return std::unexpected(UpdateError::fetch_manifest(exchange.error().to_string()));
  const http::Head& head = exchange->head();
  if (!is_success(head.status)) {
    co_return std::unexpected(
        UpdateError::fetch_manifest(fmt::format("manifest returned http {}", head.status)));
  }
  // An oversized announced length is refused before any body is read. With no Content-Length
  // header, the capped read below is the only limit.
  if (head.content_length && *head.content_length > MANIFEST_CAP) {
    co_return std::unexpected(UpdateError::manifest(fmt::format(
        "manifest is {} bytes, over the {}-byte cap", *head.content_length, MANIFEST_CAP)));
  }
  auto body = co_await exchange->read_body(MANIFEST_CAP);
  if (!body)
    co_return std::unexpected(UpdateError::fetch_manifest(body.error().to_string()));
  // Size overruns are `Manifest` errors, while transport failures and bad statuses are
  // `FetchManifest`.
  if (body->over_cap) {
    co_return std::unexpected(UpdateError::manifest(fmt::format(
        "manifest body is {} bytes, over the {}-byte cap", body->length, MANIFEST_CAP)));
  }
  co_return Manifest::deserialize(as_bytes(body->bytes));
}

asio::awaitable<std::expected<std::string, UpdateError>> download_artifact(
    http::Client& client, const TargetEntry& entry) {
  http::Request request;
  request.url = entry.url;
  auto exchange = co_await client.send(std::move(request));
  if (!exchange)
    co_return std::unexpected(UpdateError::download_binary(exchange.error().to_string()));
  const http::Head& head = exchange->head();
  if (!is_success(head.status)) {
    co_return std::unexpected(
        UpdateError::download_binary(fmt::format("binary returned http {}", head.status)));
  }
  // Shared error for the announced-length check and the read-time check; each passes the length it
  // saw.
  auto too_long = [&](std::uint64_t length) {
    return UpdateError::download_binary(
        fmt::format("binary is {} bytes, larger than the declared {} bytes", length, entry.size));
  };
  // The executable is held in memory: a body past its declared size is never read further.
  if (head.content_length && *head.content_length > entry.size)
    co_return std::unexpected(too_long(*head.content_length));
  // The cap is `entry.size` when that is below `http::NO_CAP`, and one below `http::NO_CAP`
  // otherwise, so the requested cap never equals that constant. A declared size of 5000000 reads
  // with cap 5000000.
  const std::size_t cap =
      entry.size < http::NO_CAP ? static_cast<std::size_t>(entry.size) : http::NO_CAP - 1;
  auto body = co_await exchange->read_body(cap);
  if (!body)
    co_return std::unexpected(UpdateError::download_binary(body.error().to_string()));
  // Only an overrun fails here. A shorter body is returned and is caught by `verify_artifact`'s
  // size check.
  if (body->over_cap)
    co_return std::unexpected(too_long(body->length));
  // Moving the body buffer out keeps a single in-memory copy of the executable.
  co_return std::move(body->bytes);
}

asio::awaitable<std::expected<void, UpdateError>> apply_update(const UpdateContext& context,
                                                               const Manifest& manifest,
                                                               service::ServiceManager& service) {
  // The lookup comes before any network traffic, so a missing triple costs no download.
  auto entry = find_target(manifest, context.target_triple);
  if (!entry)
    co_return std::unexpected(entry.error());
  auto bytes = co_await download_artifact(*context.client, *entry);
  if (!bytes)
    co_return std::unexpected(bytes.error());
  // Verification precedes the swap, so bytes that fail the size or digest check are never written
  // to disk.
  if (auto verified = verify_artifact(as_bytes(*bytes), *entry); !verified)
    co_return std::unexpected(verified.error());
  if (auto swapped = swap_binary(context.exe, as_bytes(*bytes), context.swap); !swapped)
    co_return std::unexpected(swapped.error());
  OSTRELD_INFO(TARGET, "self-update: verified + swapped binary, restarting service",
               LogField{"from", context.version}, LogField{"to", manifest.latest},
               LogField{"exe", core::display_path(context.exe)});
  // The swap has already happened, so a restart failure leaves the new executable in place and is
  // reported as `Restart`.
  if (auto restarted = service.restart(); !restarted)
    co_return std::unexpected(UpdateError::restart(restarted.error().to_string()));
  co_return std::expected<void, UpdateError>{};
}

// `to` is passed through `safe_text` once, before the switch; `from` is printed as given.
// `UpToDate` never prints `to`. For example, `available("0.1.0", "0.2.0")` appends two lines, the
// second indented by two spaces.
void UpdateOutcome::render(std::string& out, const UpdateOutcome& outcome) {
  // `to` is the manifest's `latest`, as the release host wrote it.
  const std::string to = core::safe_text(outcome.to);
  switch (outcome.kind) {
    case Kind::UpToDate:
      out += fmt::format("up to date (running {}); nothing to do\n", outcome.from);
      return;
    case Kind::Available:
      out += fmt::format("update available: {} -> {}\n  run `ostreld update` to install it\n",
                         outcome.from, to);
      return;
    case Kind::Updated:
      out += fmt::format(
          "updated {} -> {}\n  binary verified (sha256 over TLS) + swapped; service restart "
          "issued\n",
          outcome.from, to);
      return;
  }
}

}  // namespace ostreld::update
