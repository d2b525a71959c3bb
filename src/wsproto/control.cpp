/*
 * Encodes and decodes control messages. `to_json` writes each `ControlMessage` kind by hand in a
 * fixed key order. `Heartbeat::to_value` builds the same heartbeat content as an nlohmann tree,
 * and `HealthResponse::to_json` writes a small status object. `from_json` reads a record tagged by
 * its "op" key under buffer limits, then decodes the content with the field tables declared below.
 * `DaemonStatus` is accepted either as a two-element array or as an object with "state" and
 * "detail". The name tables are indexed by variant and enum positions, so their order must follow
 * those declarations.
 */
#include "ostreld/wsproto/control.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "ostreld/json/record.hpp"
#include "ostreld/json/writer.hpp"

namespace ostreld::wsproto {
namespace {

// Order must match the `ControlMessage` alternatives: `op()` indexes this with `kind.index()`, and
// `from_json` maps tags 0 to 4 back to Heartbeat, OpenWorkspace, WorkspaceOpened, CloseWorkspace
// and Ping.
constexpr std::string_view OPS[] = {"heartbeat", "open_workspace", "workspace_opened",
                                    "close_workspace", "ping"};
// Indexed by the numeric value of `DaemonStatus::State`, both by `state_name` and by the decoder's
// `content`, which casts the found index back to `State`.
constexpr std::string_view STATES[] = {"provisioning", "online", "degraded", "untrusted",
                                       "offline"};
// Text `content` passes to `unit` when a non-degraded state arrives with a detail. The Degraded
// slot is never read, because `content` handles that state before indexing this table.
constexpr std::string_view UNIT_VARIANT[] = {
    "unit variant DaemonStatus::Provisioning", "unit variant DaemonStatus::Online", "",
    "unit variant DaemonStatus::Untrusted", "unit variant DaemonStatus::Offline"};
constexpr std::string_view STATUS_EXPECTING = "adjacently tagged enum DaemonStatus";
// Position of Degraded in `STATES`, which is the index `content` compares against.
constexpr std::size_t DEGRADED = static_cast<std::size_t>(DaemonStatus::State::Degraded);
// Every key a control record reads, at any depth: what its buffer keeps.
constexpr std::string_view KEYS[] = {"daemon",
                                     "org",
                                     "status",
                                     "tier",
                                     "version",
                                     "ts",
                                     "metrics",
                                     "workspace",
                                     "ok",
                                     "reason",
                                     "state",
                                     "detail",
                                     "cpu_pct",
                                     "mem_used_bytes",
                                     "mem_total_bytes",
                                     "disk_free_bytes",
                                     "running_workspaces"};
// The record is depth 0; its fields' values are depth 1 (status, metrics, tier), their parts
// depth 2 (the state value, a metric, the tier object's value). Deeper containers are only
// ever named by their kind. No record reads more than 7 elements of an array.
constexpr json::BufferLimits LIMITS{3, 8, KEYS};

}  // namespace
}  // namespace ostreld::wsproto

namespace ostreld::json {

// Field names match the keys written by `write_heartbeat_fields` and `Heartbeat::to_value`.
template <>
struct Record<wsproto::ResourceMetrics> {
  using M = wsproto::ResourceMetrics;
  static constexpr std::string_view expecting = "struct ResourceMetrics";
  static constexpr auto fields = std::make_tuple(
      field("cpu_pct", &M::cpu_pct), field("mem_used_bytes", &M::mem_used_bytes),
      field("mem_total_bytes", &M::mem_total_bytes), field("disk_free_bytes", &M::disk_free_bytes),
      field("running_workspaces", &M::running_workspaces));
};

// The adjacently tagged status, as it is read from a buffered record.
template <>
struct Decode<wsproto::DaemonStatus> {
  using S = wsproto::DaemonStatus;

  // Degraded requires a detail that reads as a string, and carries it into the result. Every other
  // state accepts either no detail or one that passes `unit` with that variant's text, and the
  // result has an empty detail.
  static Result<S> content(std::size_t state, const Value* detail) {
    if (state == wsproto::DEGRADED) {
      if (!detail)
        return std::unexpected(missing_field("detail"));
      ValueIn in(*detail);
      auto text = in.string("a string");
      if (!text)
        return std::unexpected(std::move(text.error()));
      return S::degraded(std::move(*text));
    }
    if (detail) {
      ValueIn in(*detail);
      if (auto u = in.unit(wsproto::UNIT_VARIANT[state]); !u) {
        return std::unexpected(std::move(u.error()));
      }
    }
    return S{static_cast<S::State>(state), {}};
  }

  // Array form: [state, content]. An empty array fails with length 0 and a lone tag with length 1.
  // The content is checked before the extra-length check, so in a three-element array a bad
  // content error wins. ["degraded", "disk full"] gives Degraded with detail "disk full".
  static Result<S> read(ValueIn& in) {
    const Value& v = in.value();
    if (v.kind == Value::Kind::Array) {
      if (v.items.empty())
        return std::unexpected(invalid_length(0, wsproto::STATUS_EXPECTING));
      ValueIn tag(v.items[0]);
      auto state = read_variant_identifier(tag, wsproto::STATES);
      if (!state)
        return std::unexpected(std::move(state.error()));
      if (v.items.size() < 2) {
        return std::unexpected(invalid_length(1, wsproto::STATUS_EXPECTING));
      }
      auto out = content(*state, &v.items[1]);
      if (!out)
        return out;
      if (v.length() > 2) {
        return std::unexpected(invalid_length(v.length(), expected_in_seq(2)));
      }
      return out;
    }
    if (v.kind != Value::Kind::Object) {
      return std::unexpected(invalid_type(v.unexpected(), wsproto::STATUS_EXPECTING));
    }
    // Only "state" and "detail" count; the first repeated one is refused as soon as it is met.
    std::optional<std::size_t> state;
    // Points into `v.entries`; it stays valid only because `v` outlives this call.
    const Value* detail = nullptr;
    bool have_detail = false;
    for (const auto& [key, item] : v.entries) {
      // The pair is checked as soon as both parts are known, so an invalid combination fails at
      // whichever of "state" and "detail" comes second, before any later key is looked at. Keys
      // other than these two are skipped.
      if (key == "state") {
        if (state)
          return std::unexpected(duplicate_field("state"));
        ValueIn tag(item);
        auto s = tag.unit_variant(wsproto::STATES);
        if (!s)
          return std::unexpected(std::move(s.error()));
        state = *s;
        if (have_detail) {
          auto out = content(*state, detail);
          if (!out)
            return out;
        }
      } else if (key == "detail") {
        if (have_detail)
          return std::unexpected(duplicate_field("detail"));
        have_detail = true;
        detail = &item;
        if (state) {
          auto out = content(*state, detail);
          if (!out)
            return out;
        }
      }
    }
    // A detail without a state is refused. The final `content` call also covers a state with no
    // detail, so {"state":"degraded"} fails with missing field "detail".
    if (!state)
      return std::unexpected(missing_field("state"));
    return content(*state, detail);
  }
};

// Field names and order match those `write_heartbeat_fields` writes.
template <>
struct Record<wsproto::Heartbeat> {
  using H = wsproto::Heartbeat;
  static constexpr std::string_view expecting = "struct Heartbeat";
  static constexpr auto fields = std::make_tuple(
      field("daemon", &H::daemon), field("org", &H::org), field("status", &H::status),
      field("tier", &H::tier), field("version", &H::version), field("ts", &H::ts),
      field("metrics", &H::metrics));
};

// Each variant table below supplies the field list and the expecting text that `read_record` uses
// for that op's content.
template <>
struct Record<wsproto::ControlMessage::OpenWorkspace> {
  using T = wsproto::ControlMessage::OpenWorkspace;
  static constexpr std::string_view expecting = "struct variant ControlMessage::OpenWorkspace";
  static constexpr auto fields = std::make_tuple(field("workspace", &T::workspace));
};

// Field names match the writer, which leaves "reason" out when it is absent.
template <>
struct Record<wsproto::ControlMessage::WorkspaceOpened> {
  using T = wsproto::ControlMessage::WorkspaceOpened;
  static constexpr std::string_view expecting = "struct variant ControlMessage::WorkspaceOpened";
  static constexpr auto fields = std::make_tuple(field("workspace", &T::workspace),
                                                 field("ok", &T::ok), field("reason", &T::reason));
};

template <>
struct Record<wsproto::ControlMessage::CloseWorkspace> {
  using T = wsproto::ControlMessage::CloseWorkspace;
  static constexpr std::string_view expecting = "struct variant ControlMessage::CloseWorkspace";
  static constexpr auto fields = std::make_tuple(field("workspace", &T::workspace));
};

template <>
struct Record<wsproto::ControlMessage::Ping> {
  using T = wsproto::ControlMessage::Ping;
  static constexpr std::string_view expecting = "struct variant ControlMessage::Ping";
  static constexpr auto fields = std::make_tuple(field("ts", &T::ts));
};

}  // namespace ostreld::json

namespace ostreld::wsproto {

// Casts the state to an index into `STATES`; it relies on the enum order matching that table.
std::string_view DaemonStatus::state_name() const {
  return STATES[static_cast<std::size_t>(state)];
}

std::string_view ControlMessage::op() const {
  return OPS[kind.index()];
}

namespace {

// The leading comma assumes the object already holds a pair; `to_json` always writes "op" first,
// so every field writer can prefix one.
void write_uuid(std::string& out, std::string_view key, const core::Uuid& id) {
  out.push_back(',');
  json::append_key(out, key);
  out.push_back('"');
  out += id.to_string();
  out.push_back('"');
}

// The text is escaped by `append_string`, unlike the state name, which comes from the fixed
// `STATES` table.
void write_text(std::string& out, std::string_view key, std::string_view text) {
  out.push_back(',');
  json::append_key(out, key);
  json::append_string(out, text);
}

// Keys come out in the order daemon, org, status, tier, version, ts, metrics. "detail" appears
// only for Degraded, giving for example "status":{"state":"degraded","detail":"disk full"}.
void write_heartbeat_fields(std::string& out, const Heartbeat& h) {
  write_uuid(out, "daemon", h.daemon.uuid());
  write_text(out, "org", h.org.to_string());
  out += ",\"status\":{\"state\":\"";
  out += h.status.state_name();
  out.push_back('"');
  if (h.status.state == DaemonStatus::State::Degraded)
    write_text(out, "detail", h.status.detail);
  out.push_back('}');
  write_text(out, "tier", h.tier.name());
  write_text(out, "version", h.version);
  out += ",\"ts\":";
  json::append_i64(out, h.ts);
  out += ",\"metrics\":{\"cpu_pct\":";
  json::append_f32(out, h.metrics.cpu_pct);
  out += ",\"mem_used_bytes\":";
  json::append_u64(out, h.metrics.mem_used_bytes);
  out += ",\"mem_total_bytes\":";
  json::append_u64(out, h.metrics.mem_total_bytes);
  out += ",\"disk_free_bytes\":";
  json::append_u64(out, h.metrics.disk_free_bytes);
  out += ",\"running_workspaces\":";
  json::append_u64(out, h.metrics.running_workspaces);
  out += "}";
}

// Merges the lambdas below into one callable with an overload per alternative, for `std::visit`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The 128-byte reserve is only a first allocation, and the string grows past it as needed. A Ping
// with ts 5 gives {"op":"ping","ts":5}. A WorkspaceOpened with no reason writes no "reason" key at
// all, not null.
std::string ControlMessage::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"op\":\"";
  out += op();
  out.push_back('"');
  std::visit(Overloaded{
                 [&](const Heartbeat& h) { write_heartbeat_fields(out, h); },
                 [&](const OpenWorkspace& m) { write_uuid(out, "workspace", m.workspace); },
                 [&](const WorkspaceOpened& m) {
                   write_uuid(out, "workspace", m.workspace);
                   out += ",\"ok\":";
                   json::append_bool(out, m.ok);
                   if (m.reason)
                     write_text(out, "reason", *m.reason);
                 },
                 [&](const CloseWorkspace& m) { write_uuid(out, "workspace", m.workspace); },
                 [&](const Ping& m) {
                   out += ",\"ts\":";
                   json::append_i64(out, m.ts);
                 },
             },
             kind);
  out.push_back('}');
  return out;
}

// Always returns a frame built from `to_json`'s text, with the header fields 0 and
// `FrameKind::Event`.
std::expected<Frame, EncodeError> ControlMessage::to_frame() const {
  const std::string text = to_json();
  return Frame{{0, FrameKind::Event}, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// `read_internally_tagged` finds "op" among `OPS` and keeps the remaining content buffered within
// `LIMITS`. The matching record is then decoded from that buffer, and its errors pass through
// `r.fix`. `out` starts as an error, and `take` replaces it in every case. After a successful
// record, `r.end()` checks what follows the object.
json::Result<ControlMessage> ControlMessage::from_json(std::span<const std::uint8_t> payload) {
  json::Reader r(payload);
  json::StreamIn in(r);
  auto tagged =
      json::read_internally_tagged(in, "op", OPS, "internally tagged enum ControlMessage", &LIMITS);
  if (!tagged)
    return std::unexpected(std::move(tagged.error()));
  json::ValueIn content(tagged->content);
  json::Result<ControlMessage> out = std::unexpected(json::Error(""));
  auto take = [&](auto&& v) {
    if (!v) {
      out = std::unexpected(r.fix(std::move(v.error())));
    } else {
      out = ControlMessage{std::move(*v)};
    }
  };
  switch (tagged->kind) {
    case 0:
      take(json::read_record<Heartbeat>(content));
      break;
    case 1:
      take(json::read_record<OpenWorkspace>(content));
      break;
    case 2:
      take(json::read_record<WorkspaceOpened>(content));
      break;
    case 3:
      take(json::read_record<CloseWorkspace>(content));
      break;
    // The default branch handles the last tag, Ping.
    default:
      take(json::read_record<Ping>(content));
      break;
  }
  if (!out)
    return out;
  if (auto e = r.end(); !e)
    return std::unexpected(std::move(e.error()));
  return out;
}

// Same bytes, reinterpreted in place as unsigned.
json::Result<ControlMessage> ControlMessage::from_json(std::string_view payload) {
  return from_json(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

namespace {

// The steps of the heartbeat's object tree.
void insert_text_entry(nlohmann::json& object, std::string_view key, std::string_view text) {
  // Assigning by key replaces an existing entry of the same name.
  object[std::string(key)] = std::string(text);
}

void insert_state_entry(nlohmann::json& object, std::string_view state) {
  insert_text_entry(object, "state", state);
}

void insert_u64_entry(nlohmann::json& object, std::string_view key, std::uint64_t value) {
  object[std::string(key)] = value;
}

}  // namespace

// Builds the same heartbeat content as `write_heartbeat_fields`, without "op". A non-finite
// `cpu_pct` becomes null, because JSON has no NaN or infinity; a finite one is widened to double.
// With nlohmann::json's default object type, keys come out sorted rather than in `to_json`'s
// order.
std::expected<nlohmann::json, EncodeError> Heartbeat::to_value() const {
  nlohmann::json status = nlohmann::json::object();
  insert_state_entry(status, this->status.state_name());
  if (this->status.state == DaemonStatus::State::Degraded) {
    insert_text_entry(status, "detail", this->status.detail);
  }
  nlohmann::json m = nlohmann::json::object();
  if (std::isfinite(metrics.cpu_pct)) {
    m["cpu_pct"] = static_cast<double>(metrics.cpu_pct);
  } else {
    m["cpu_pct"] = nullptr;
  }
  insert_u64_entry(m, "mem_used_bytes", metrics.mem_used_bytes);
  insert_u64_entry(m, "mem_total_bytes", metrics.mem_total_bytes);
  insert_u64_entry(m, "disk_free_bytes", metrics.disk_free_bytes);
  insert_u64_entry(m, "running_workspaces", metrics.running_workspaces);

  nlohmann::json out = nlohmann::json::object();
  insert_text_entry(out, "daemon", daemon.to_string());
  insert_text_entry(out, "org", org.to_string());
  out["status"] = std::move(status);
  insert_text_entry(out, "tier", tier.name());
  insert_text_entry(out, "version", version);
  out["ts"] = ts;
  out["metrics"] = std::move(m);
  return out;
}

// Fixed key order ok, version, uptime_secs, with the version escaped. For example:
// {"ok":true,"version":"0.1.0","uptime_secs":42}.
std::string HealthResponse::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"ok\":";
  json::append_bool(out, ok);
  out += ",\"version\":";
  json::append_string(out, version);
  out += ",\"uptime_secs\":";
  json::append_u64(out, uptime_secs);
  out.push_back('}');
  return out;
}

}  // namespace ostreld::wsproto
