// BrainClient::next_event (dispatch and the sequence rules) and
// BrainClient::net_stream_open.
#include <string>
#include <tuple>

#include "qor/base64.hpp"
#include "qor/brain.hpp"
#include "qor/dispatch_table.hpp"

namespace qor {
namespace {

IoError gap(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

// decoded: the event once its seq was accepted, or the Base64 failure.
template <class Event>
Result<BrainEvent> decoded(std::string_view data_b64, std::uint64_t id, std::uint64_t seq) {
  auto bytes = decode_b64(data_b64);
  if (!bytes) return std::unexpected(invalid_data(bytes.error()));
  return BrainEvent(Event{std::move(*bytes), id, seq});
}

}  // namespace

template <class Record>
std::optional<Result<BrainEvent>> BrainClient::on_record(Record r) {
  return BrainEvent(brain_event::Carrying<Record>{std::move(r)});
}

std::optional<Result<BrainEvent>> BrainClient::on_record(ErrorEvent e) {
  return BrainEvent(BrainEvent::Error{std::move(e.message)});
}

std::optional<Result<BrainEvent>> BrainClient::on_record(OutputEvent e) {
  if (!output_seqs_.empty()) {
    // Per-session numbering: the first event of a session sets its start,
    // and there is no gap error.
    NextSeq& entry = output_seqs_.try_emplace(e.session_id, NextSeq(e.seq)).first->second;
    if (entry.judge(e.seq) == NextSeq::Verdict::Older) return std::nullopt;
    entry.accept(e.seq);
    return decoded<BrainEvent::Output>(e.data_b64, e.session_id, e.seq);
  }
  switch (output_seq_.judge(e.seq)) {
    case NextSeq::Verdict::Older:
      return std::nullopt;
    case NextSeq::Verdict::Ahead:
      return std::unexpected(gap("output gap: got seq " + std::to_string(e.seq) + " want " +
                                 std::to_string(output_seq_.want())));
    case NextSeq::Verdict::Expected:
      break;
  }
  // Advanced before the data is decoded: a resend of a bad event is older.
  output_seq_.accept(e.seq);
  return decoded<BrainEvent::Output>(e.data_b64, e.session_id, e.seq);
}

std::optional<Result<BrainEvent>> BrainClient::on_record(NetStreamData e) {
  NextSeq& entry = stream_seqs_.try_emplace(e.stream_id, NextSeq(e.seq)).first->second;
  switch (entry.judge(e.seq)) {
    case NextSeq::Verdict::Older:
      return std::nullopt;
    case NextSeq::Verdict::Ahead:
      return std::unexpected(gap("stream " + std::to_string(e.stream_id) + " gap: got seq " +
                                 std::to_string(e.seq) + " want " + std::to_string(entry.want())));
    case NextSeq::Verdict::Expected:
      break;
  }
  entry.accept(e.seq);
  return decoded<BrainEvent::NetStreamData>(e.data_b64, e.stream_id, e.seq);
}

std::optional<Result<BrainEvent>> BrainClient::on_record(NetPresenceEvent e) {
  if (!presence_seq_) presence_seq_ = NextSeq(e.seq);
  switch (presence_seq_->judge(e.seq)) {
    case NextSeq::Verdict::Older:
      return std::nullopt;
    case NextSeq::Verdict::Ahead:
      return std::unexpected(gap("presence gap: got seq " + std::to_string(e.seq) + " want " +
                                 std::to_string(presence_seq_->want())));
    case NextSeq::Verdict::Expected:
      break;
  }
  presence_seq_->accept(e.seq);
  return BrainEvent(BrainEvent::NetPresence{std::move(e)});
}

std::optional<Result<BrainEvent>> BrainClient::dispatch(Envelope envelope) {
  std::optional<Result<BrainEvent>> result;
  bool matched = false;
  auto try_row = [&]<class Record>(const DispatchRow<Record>& row) {
    if (matched || envelope.kind != row.kind) return;
    matched = true;
    auto record = json::from_value<Record>(std::move(envelope.payload));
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
  for (;;) {
    auto envelope = read_envelope(deadline);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    if (auto event = dispatch(std::move(*envelope))) return std::move(*event);
    // An older numbered event: skipped, under the same deadline.
  }
}

Result<NetStreamOpened> BrainClient::net_stream_open(std::uint64_t conn_id,
                                                     std::optional<std::uint64_t> op_id) {
  auto payload = json::to_value(NetStreamOpenReq{conn_id, op_id});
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
