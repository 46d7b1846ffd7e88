// BrainEvent: one reply or event from the broker, as BrainClient::next_event
// hands it over.
//
// Exactly one of twenty members, in this order. Output and NetStreamData
// carry the bytes their Base64 text decoded to; Error carries the "error"
// event's message; Unrecognized the whole envelope of a kind outside the
// dispatch table, undecoded; every other member the record as decoded.
// A BrainEvent owns what it carries. It is a std::variant, so std::visit,
// std::get_if and std::holds_alternative work on it directly.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qor/base64.hpp"
#include "qor/frame.hpp"
#include "qor/msg.hpp"

namespace qor {
namespace brain_event {

struct Output {
  Bytes data;
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  bool operator==(const Output&) const = default;
};
template <class Record>
struct Carrying {
  Record record;
  bool operator==(const Carrying&) const = default;
};
struct NetStreamData {
  Bytes data;
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  bool operator==(const NetStreamData&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Unrecognized {
  Envelope envelope;
  bool operator==(const Unrecognized&) const = default;
};

using Variant =
    std::variant<Output, Carrying<qor::Spawned>, Carrying<ExitEvent>, Carrying<SubscribedReply>,
                 Carrying<SizeEvent>, Carrying<DisplacedEvent>, Carrying<ViewerEvictedEvent>,
                 Carrying<AppliedEvent>, Carrying<NetStatusReply>, Carrying<qor::NetDialed>,
                 Carrying<qor::NetStreamOpened>, Carrying<qor::NetSent>, Carrying<NetStreamsReply>,
                 Carrying<SessionsReply>, Carrying<PairJoinReply>, NetStreamData,
                 Carrying<qor::NetStreamEof>, Carrying<NetPresenceEvent>, Error, Unrecognized>;

}  // namespace brain_event

struct BrainEvent : brain_event::Variant {
  using brain_event::Variant::Variant;

  using Output = brain_event::Output;
  using Spawned = brain_event::Carrying<qor::Spawned>;
  using Exit = brain_event::Carrying<ExitEvent>;
  using Subscribed = brain_event::Carrying<SubscribedReply>;
  using Size = brain_event::Carrying<SizeEvent>;
  using Displaced = brain_event::Carrying<DisplacedEvent>;
  using ViewerEvicted = brain_event::Carrying<ViewerEvictedEvent>;
  using Applied = brain_event::Carrying<AppliedEvent>;
  using NetStatus = brain_event::Carrying<NetStatusReply>;
  using NetDialed = brain_event::Carrying<qor::NetDialed>;
  using NetStreamOpened = brain_event::Carrying<qor::NetStreamOpened>;
  using NetSent = brain_event::Carrying<qor::NetSent>;
  using NetStreams = brain_event::Carrying<NetStreamsReply>;
  using Sessions = brain_event::Carrying<SessionsReply>;
  using PairJoined = brain_event::Carrying<PairJoinReply>;
  using NetStreamData = brain_event::NetStreamData;
  using NetStreamEof = brain_event::Carrying<qor::NetStreamEof>;
  using NetPresence = brain_event::Carrying<NetPresenceEvent>;
  using Error = brain_event::Error;
  using Unrecognized = brain_event::Unrecognized;

  const brain_event::Variant& variant() const noexcept { return *this; }
  brain_event::Variant& variant() noexcept { return *this; }
};

}  // namespace qor
