// The message catalogue: the records that travel as the payload of an
// Envelope between broker and brain.
//
// Every record is a plain value that owns its texts and JSON values; it is
// read from a payload with json::from_value<R> and written with
// json::to_value<R>, both driven by the one field table of its
// json::Record<R> specialisation below (fields in declared order, which is
// also the order of the array form). A failed read returns the json::Error
// of the record rules and no part of the record.
//
// SubscribedReply alone departs from the generic rules: its outcome's keys
// ("role", and "by" for BusyControlled) stand beside "session_id" in the
// reply's own object, and it has no array form. Its reader is in
// msg_subscribed.cpp.
//
// Everything here is pure: any thread, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "qor/json/record.hpp"
#include "qor/json/value.hpp"

namespace qor {

// ---- Session events ------------------------------------------------------

// "output": one numbered piece of a session's output, still Base64 text.
// The text is a std::string; the client reads it as a std::string_view into
// the payload it holds, and decodes it from there (one field table for both).
template <class Text>
struct BasicOutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  Text data_b64;
  bool operator==(const BasicOutputEvent&) const = default;
};
using OutputEvent = BasicOutputEvent<std::string>;

// "spawned": a session's process has started.
struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
  bool operator==(const Spawned&) const = default;
};

// "exit": a session's process has exited; a negative code is a code too.
struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;
  bool operator==(const ExitEvent&) const = default;
};

// "size": a session's size.
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

// "displaced": another party, named by `by`, displaced in a session.
struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
};

// "viewer_evicted": a viewer has been evicted from a session.
struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

// ---- Control replies -----------------------------------------------------

// The outcome of subscribing to a session; "role" selects the member, by its
// text or by its index (the order of the variant).
struct SubscribeOutcome {
  struct Controller {
    bool operator==(const Controller&) const = default;
  };
  struct Viewer {
    bool operator==(const Viewer&) const = default;
  };
  struct BusyControlled {
    std::string by;  // the party that controls the session
    bool operator==(const BusyControlled&) const = default;
  };
  struct TookControl {
    bool operator==(const TookControl&) const = default;
  };

  std::variant<Controller, Viewer, BusyControlled, TookControl> member;
  bool operator==(const SubscribeOutcome&) const = default;
};

// "subscribed": its outcome's keys are merged into its own object.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

// "applied": the operation `op_id` on a session has been applied.
struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

// "pair-joined": the result of a request to join a pairing.
struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;  // JSON key "class"
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
  bool operator==(const PairJoinReply&) const = default;
};

// "error": a failure, told as one text.
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

// ---- Network control replies ---------------------------------------------

// "net-status-reply".
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;  // any JSON value, kept unchanged
  std::uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
};

// "net-dialed".
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;  // any JSON value, kept unchanged
  bool operator==(const NetDialed&) const = default;
};

// "net-stream-opened": the answer to a NetStreamOpenReq.
struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

// debug_text: one line, e.g.
// "NetStreamOpened { stream_id: 7, conn_id: 1, op_id: Some(3), applied_now: true }".
std::string debug_text(const NetStreamOpened& opened);

// "net-sent".
struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

// "net-stream-open": the request; the brain only writes it.
struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;  // left out of the JSON when absent
  bool operator==(const NetStreamOpenReq&) const = default;
};

// ---- Network stream events -----------------------------------------------

// "net-stream-data": one numbered piece of a stream's data, still Base64 text
// (a std::string, or a std::string_view as for BasicOutputEvent).
template <class Text>
struct BasicNetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  Text data_b64;
  bool operator==(const BasicNetStreamData&) const = default;
};
using NetStreamData = BasicNetStreamData<std::string>;

// "net-stream-eof": the end of a stream.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

// "net-presence-event": `kind` is the payload's own text, unrelated to the
// Envelope's kind.
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
};

// ---- Listing replies -----------------------------------------------------

// One element of NetStreamsReply::streams.
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

// "net-streams-reply": the streams in the order the broker listed them.
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
};

// One element of SessionsReply::sessions.
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  bool operator==(const SessionInfo&) const = default;
};

// "sessions-reply": the sessions in the order the broker listed them.
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};

}  // namespace qor

// ---- Field tables ----------------------------------------------------------

namespace qor::json {

template <class Text>
struct Record<BasicOutputEvent<Text>> {
  using E = BasicOutputEvent<Text>;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto fields = std::tuple{field("session_id", &E::session_id),
                                            field("seq", &E::seq), field("data_b64", &E::data_b64)};
};

template <>
struct Record<Spawned> {
  static constexpr std::string_view name = "Spawned";
  static constexpr auto fields = std::tuple{field("session_id", &Spawned::session_id),
                                            field("pid", &Spawned::pid, Missing::Default)};
};

template <>
struct Record<ExitEvent> {
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto fields = std::tuple{field("session_id", &ExitEvent::session_id),
                                            field("code", &ExitEvent::code, Missing::Default)};
};

template <>
struct Record<SizeEvent> {
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto fields =
      std::tuple{field("session_id", &SizeEvent::session_id), field("rows", &SizeEvent::rows),
                 field("cols", &SizeEvent::cols)};
};

template <>
struct Record<DisplacedEvent> {
  static constexpr std::string_view name = "DisplacedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &DisplacedEvent::session_id),
                                            field("by", &DisplacedEvent::by)};
};

template <>
struct Record<ViewerEvictedEvent> {
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &ViewerEvictedEvent::session_id)};
};

// Read by its own reader (msg_subscribed.cpp): object only, "session_id"
// settled before the outcome, "role" by text or by index. Never written.
template <>
struct Record<SubscribedReply> {
  static constexpr std::string_view name = "SubscribedReply";
  static std::expected<SubscribedReply, Error> read(Value&& value);
};

template <>
struct Record<AppliedEvent> {
  static constexpr std::string_view name = "AppliedEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &AppliedEvent::session_id), field("op_id", &AppliedEvent::op_id),
      field("applied_now", &AppliedEvent::applied_now, Missing::Default)};
};

template <>
struct Record<PairJoinReply> {
  static constexpr std::string_view name = "PairJoinReply";
  static constexpr auto fields = std::tuple{
      field("ok", &PairJoinReply::ok), field("class", &PairJoinReply::class_, Missing::Default),
      field("retry_after_secs", &PairJoinReply::retry_after_secs, Missing::Default),
      field("detail", &PairJoinReply::detail, Missing::Default)};
};

template <>
struct Record<ErrorEvent> {
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = std::tuple{field("message", &ErrorEvent::message)};
};

template <>
struct Record<NetStatusReply> {
  static constexpr std::string_view name = "NetStatusReply";
  static constexpr auto fields =
      std::tuple{field("enabled", &NetStatusReply::enabled),
                 field("node_id_hex", &NetStatusReply::node_id_hex, Missing::Default),
                 field("addr", &NetStatusReply::addr, Missing::Default),
                 field("conn_count", &NetStatusReply::conn_count, Missing::Default)};
};

template <>
struct Record<NetDialed> {
  static constexpr std::string_view name = "NetDialed";
  static constexpr auto fields = std::tuple{
      field("conn_id", &NetDialed::conn_id), field("remote_id_hex", &NetDialed::remote_id_hex),
      field("op_id", &NetDialed::op_id, Missing::Default),
      field("applied_now", &NetDialed::applied_now, Missing::Default),
      field("remote_addr", &NetDialed::remote_addr, Missing::Default)};
};

template <>
struct Record<NetStreamOpened> {
  static constexpr std::string_view name = "NetStreamOpened";
  static constexpr auto fields = std::tuple{
      field("stream_id", &NetStreamOpened::stream_id), field("conn_id", &NetStreamOpened::conn_id),
      field("op_id", &NetStreamOpened::op_id, Missing::Default),
      field("applied_now", &NetStreamOpened::applied_now, Missing::Default)};
};

template <>
struct Record<NetSent> {
  static constexpr std::string_view name = "NetSent";
  static constexpr auto fields =
      std::tuple{field("stream_id", &NetSent::stream_id), field("op_id", &NetSent::op_id),
                 field("applied_now", &NetSent::applied_now, Missing::Default)};
};

template <>
struct Record<NetStreamOpenReq> {
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto fields =
      std::tuple{field("conn_id", &NetStreamOpenReq::conn_id),
                 field("op_id", &NetStreamOpenReq::op_id, Missing::Default, Output::OmitIfAbsent)};
};

template <class Text>
struct Record<BasicNetStreamData<Text>> {
  using E = BasicNetStreamData<Text>;
  static constexpr std::string_view name = "NetStreamData";
  static constexpr auto fields = std::tuple{field("stream_id", &E::stream_id),
                                            field("seq", &E::seq), field("data_b64", &E::data_b64)};
};

template <>
struct Record<NetStreamEof> {
  static constexpr std::string_view name = "NetStreamEof";
  static constexpr auto fields = std::tuple{field("stream_id", &NetStreamEof::stream_id),
                                            field("next_seq", &NetStreamEof::next_seq)};
};

template <>
struct Record<NetPresenceEvent> {
  static constexpr std::string_view name = "NetPresenceEvent";
  static constexpr auto fields =
      std::tuple{field("seq", &NetPresenceEvent::seq), field("kind", &NetPresenceEvent::kind),
                 field("conn_id", &NetPresenceEvent::conn_id),
                 field("remote_id_hex", &NetPresenceEvent::remote_id_hex)};
};

template <>
struct Record<NetStreamInfo> {
  static constexpr std::string_view name = "NetStreamInfo";
  static constexpr auto fields =
      std::tuple{field("stream_id", &NetStreamInfo::stream_id),
                 field("conn_id", &NetStreamInfo::conn_id),
                 field("remote_id_hex", &NetStreamInfo::remote_id_hex),
                 field("next_seq", &NetStreamInfo::next_seq),
                 field("finished", &NetStreamInfo::finished, Missing::Default),
                 field("initiated_locally", &NetStreamInfo::initiated_locally, Missing::Default)};
};

template <>
struct Record<NetStreamsReply> {
  static constexpr std::string_view name = "NetStreamsReply";
  static constexpr auto fields =
      std::tuple{field("streams", &NetStreamsReply::streams, Missing::Default)};
};

template <>
struct Record<SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields =
      std::tuple{field("session_id", &SessionInfo::session_id),
                 field("endpoint", &SessionInfo::endpoint, Missing::Default),
                 field("resume_seq", &SessionInfo::resume_seq, Missing::Default),
                 field("controller_by", &SessionInfo::controller_by, Missing::Default)};
};

template <>
struct Record<SessionsReply> {
  static constexpr std::string_view name = "SessionsReply";
  static constexpr auto fields =
      std::tuple{field("sessions", &SessionsReply::sessions, Missing::Default)};
};

}  // namespace qor::json
