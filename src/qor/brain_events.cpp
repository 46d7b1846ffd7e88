// BrainClient::next_event (dispatch and the sequence rules) and
// BrainClient::net_stream_open.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qor/base64.hpp"
#include "qor/brain.hpp"
#include "qor/dispatch_table.hpp"

namespace qor {
namespace {

// admit: the sequence rule for one numbered stream, named in the gap message
// by `what` and, for a stream of several, its `id`. True when `seq` is the
// expected one (then accepted, before any data is decoded: a resend of a bad
// event is older); false when it is older (skipped); InvalidData "<what>[
// <id>] gap: got seq N want M" when it is ahead.
Result<bool> admit(NextSeq& next, std::uint64_t seq, std::string_view what,
                   std::optional<std::uint64_t> id = std::nullopt) {
  switch (next.judge(seq)) {
    case NextSeq::Verdict::Older:
      return false;
    case NextSeq::Verdict::Ahead: {
      std::string name(what);
      if (id) name += " " + std::to_string(*id);
      return std::unexpected(IoError(
          IoErrorKind::InvalidData,
          name + " gap: got seq " + std::to_string(seq) + " want " + std::to_string(next.want())));
    }
    case NextSeq::Verdict::Expected:
      break;
  }
  next.accept(seq);
  return true;
}

// decoded: the event once its seq was accepted, or the Base64 failure.
template <class Event>
Result<BrainEvent> decoded(std::string_view data_b64, std::uint64_t id, std::uint64_t seq) {
  auto bytes = decode_b64(data_b64);
  if (!bytes) return std::unexpected(invalid_data(bytes.error()));
  return BrainEvent(Event{std::move(*bytes), id, seq});
}

// InPlace<Record>: the form a payload is read in. The data events keep their
// Base64 text where it lies in the payload (a view, decoded before the
// payload goes); every other record is read as it is.
template <class Record>
struct InPlace {
  using type = Record;
};
template <>
struct InPlace<OutputEvent> {
  using type = BasicOutputEvent<std::string_view>;
};
template <>
struct InPlace<NetStreamData> {
  using type = BasicNetStreamData<std::string_view>;
};

// read_payload: the record a payload holds, read without copying it (a
// record with a reader of its own takes a value, which shares the payload's
// document), its views pointing into the payload, which the caller keeps.
template <class Record>
std::expected<Record, json::Error> read_payload(const json::Value& payload) {
  if constexpr (json::detail::HasCustomRead<Record>) {
    return json::from_value<Record>(payload);
  } else {
    return json::detail::read_in_place<Record>(payload);
  }
}

}  // namespace

template <class Record>
std::optional<Result<BrainEvent>> BrainClient::on_record(Record r) {
  return BrainEvent(brain_event::Carrying<Record>{std::move(r)});
}

std::optional<Result<BrainEvent>> BrainClient::on_record(ErrorEvent e) {
  return BrainEvent(BrainEvent::Error{std::move(e.message)});
}

std::optional<Result<BrainEvent>> BrainClient::on_record(
    const BasicOutputEvent<std::string_view>& e) {
  if (!output_seqs_.empty()) {
    // Per-session numbering: the first event of a session sets its start,
    // and there is no gap error.
    NextSeq& entry = output_seqs_.try_emplace(e.session_id, NextSeq(e.seq)).first->second;
    if (entry.judge(e.seq) == NextSeq::Verdict::Older) return std::nullopt;
    entry.accept(e.seq);
    return decoded<BrainEvent::Output>(e.data_b64, e.session_id, e.seq);
  }
  auto taken = admit(output_seq_, e.seq, "output");
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::nullopt;
  return decoded<BrainEvent::Output>(e.data_b64, e.session_id, e.seq);
}

std::optional<Result<BrainEvent>> BrainClient::on_record(
    const BasicNetStreamData<std::string_view>& e) {
  NextSeq& entry = stream_seqs_.try_emplace(e.stream_id, NextSeq(e.seq)).first->second;
  auto taken = admit(entry, e.seq, "stream", e.stream_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::nullopt;
  return decoded<BrainEvent::NetStreamData>(e.data_b64, e.stream_id, e.seq);
}

std::optional<Result<BrainEvent>> BrainClient::on_record(NetPresenceEvent e) {
  if (!presence_seq_) presence_seq_ = NextSeq(e.seq);
  auto taken = admit(*presence_seq_, e.seq, "presence");
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::nullopt;
  return BrainEvent(BrainEvent::NetPresence{std::move(e)});
}

std::optional<Result<BrainEvent>> BrainClient::dispatch(Envelope envelope) {
  std::optional<Result<BrainEvent>> result;
  bool matched = false;
  auto try_row = [&]<class Record>(const DispatchRow<Record>& row) {
    if (matched || envelope.kind != row.kind) return;
    matched = true;
    auto record = read_payload<typename InPlace<Record>::type>(envelope.payload);
    if (!record) {
      result = std::unexpected(invalid_data(std::move(record.error())));
      return;
    }
    result = on_record(std::move(*record));
  };
  std::apply([&](const auto&... rows) { (try_row(rows), ...); }, DISPATCH_TABLE);
  if (!matched) return BrainEvent(BrainEvent::Unrecognized{std::move(envelope)});
  return result;
}

Result<BrainEvent> BrainClient::next_event(std::optional<Deadline> deadline) {
  // Running out of memory while an event is decoded loses that event; the
  // sequence state is as after any other decoding failure.
  return or_out_of_memory("decoding an event", [&]() -> Result<BrainEvent> {
    for (;;) {
      auto envelope = read_envelope(deadline);
      if (!envelope) return std::unexpected(std::move(envelope.error()));
      if (auto event = dispatch(std::move(*envelope))) return std::move(*event);
      // An older numbered event: skipped, under the same deadline.
    }
  });
}

Result<NetStreamOpened> BrainClient::net_stream_open(std::uint64_t conn_id,
                                                     std::optional<std::uint64_t> op_id) {
  return or_out_of_memory("opening a network stream",
                          [&] { return net_stream_open_unguarded(conn_id, op_id); });
}

Result<NetStreamOpened> BrainClient::net_stream_open_unguarded(std::uint64_t conn_id,
                                                               std::optional<std::uint64_t> op_id) {
  auto payload = json::to_value(NetStreamOpenReq{conn_id, op_id});
  if (!payload && payload.error().is_out_of_memory()) {
    return std::unexpected(out_of_memory("encoding NetStreamOpenReq"));
  }
  if (!payload) stop_thread("NetStreamOpenReq serializes", payload.error().text());
  if (auto sent = send("net-stream-open", std::move(*payload)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const auto deadline = read_deadline();  // after the write: writing does not count
  for (;;) {
    auto event = next_event(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* opened = std::get_if<BrainEvent::NetStreamOpened>(&event->variant())) {
      return std::move(opened->record);
    }
    if (auto* error = std::get_if<BrainEvent::Error>(&event->variant())) {
      return std::unexpected(IoError(IoErrorKind::Other, std::move(error->message)));
    }
  }
}

}  // namespace qor
