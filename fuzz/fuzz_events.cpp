// Fuzz target: BrainClient::next_event over a scripted run of broker frames:
// dispatch by kind, the sequence rules of "output", "net-stream-data" and
// "net-presence-event", and their Base64 data.
//
// Input: a small program that writes the broker's byte stream. Byte 0 holds
// flags (seed the per-session output numbering; seed the single output
// counter; the broker closes its end after the last frame). Then each op
// byte writes one frame or more: numbered events whose ids come from a small
// set and whose seq is picked relative to the stream's expected value (the
// expected one, a gap, an older one, a resend, one near the u64 maximum, or
// any value), with Base64 data that is valid or broken in one of the ways
// the strict rules refuse; other kinds of the dispatch table with canned or
// fuzzer-made payloads; kinds outside the table; repeats of the last frame;
// raw bodies; and a fatal tail (an oversized length, a cut frame).
//
// The client: a pump-mode client whose channel this target feeds itself on
// its own thread, exactly as the reader thread does: every frame the codec
// reads from the broker's bytes, in order, up to and including the first
// read failure, after which the sending end goes away. So each input gets a
// fresh client (fresh sequence state) without a thread or a socket, and the
// run is deterministic. Items are fed one at a time, and next_event is
// called (with a deadline already past: a queued item is always taken) each
// time the model says an item yields a result, so a result that comes early
// or late is caught at the frame that caused it.
//
// The oracle is a model of the rules written here, not the library's code:
// its own table of kinds, its own next-expected values per stream, its own
// strict Base64 reference. For each frame it predicts a skip, the exact
// event, or the exact error (kind, text, what it carries), and after every
// call the client's sequence state must equal the model's. Properties
// beyond that: no accepted Output, NetStreamData or NetPresence ever repeats
// a seq already accepted on its session, stream or presence numbering; after
// the last frame the client times out (broker silent) or reports the
// forwarded read failure once and then that the reader has ended.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "brain_client_access.hpp"
#include "fuzz_check.hpp"
#include "qor/base64.hpp"
#include "qor/brain.hpp"
#include "qor/brain_event.hpp"
#include "qor/channel.hpp"
#include "qor/codec.hpp"
#include "qor/dispatch_table.hpp"
#include "qor/frame.hpp"
#include "qor/io_error.hpp"
#include "qor/json/record.hpp"
#include "qor/local_socket.hpp"
#include "qor/msg.hpp"
#include "qor/sequence.hpp"
#include "string_source.hpp"

namespace qor {

namespace fuzz {
namespace {

using Access = BrainClientTestAccess;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---- The kinds -----------------------------------------------------------------

using Kinds = std::remove_cvref_t<decltype(DISPATCH_TABLE)>;
constexpr std::size_t kKindCount = std::tuple_size_v<Kinds>;
template <std::size_t I>
using RecordAt = typename std::tuple_element_t<I, Kinds>::RecordType;

// The kinds the brain knows, in the order they are compared; everything else
// is Unrecognized. The oracle dispatches on this list; the library's table
// is checked against it once, at start-up.
constexpr std::array<std::string_view, 19> kKnownKinds{"output",
                                                       "spawned",
                                                       "exit",
                                                       "subscribed",
                                                       "size",
                                                       "displaced",
                                                       "viewer_evicted",
                                                       "applied",
                                                       "net-status-reply",
                                                       "net-dialed",
                                                       "net-stream-opened",
                                                       "net-sent",
                                                       "net-streams-reply",
                                                       "sessions-reply",
                                                       "pair-joined",
                                                       "net-stream-data",
                                                       "net-stream-eof",
                                                       "net-presence-event",
                                                       "error"};
static_assert(kKnownKinds.size() == kKindCount);

// The library's kinds, as the generator picks them.
const std::array<std::string_view, kKindCount> kTableKinds = std::apply(
    [](const auto&... row) { return std::array<std::string_view, kKindCount>{row.kind...}; },
    DISPATCH_TABLE);

std::optional<std::size_t> known_kind(std::string_view kind) {
  for (std::size_t i = 0; i < kKnownKinds.size(); ++i) {
    if (kKnownKinds[i] == kind) return i;
  }
  return std::nullopt;
}

// ---- Base64, by the strict rules -----------------------------------------------

constexpr std::string_view kSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  const auto at = kSymbols.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string encode_b64(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<std::uint8_t>(bytes[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) out += kSymbols[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    out += kSymbols[(v >> 18) & 63];
    out += kSymbols[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8);
    out += kSymbols[(v >> 18) & 63];
    out += kSymbols[(v >> 12) & 63];
    out += kSymbols[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// decode_strict: the bytes, or nullopt when the text breaks a rule: length
// not a multiple of four, more than two '=' or a '=' anywhere but at the
// end, a byte outside the alphabet, or bits set beyond the last whole byte.
std::optional<qor::Bytes> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  std::uint32_t bits = 0;
  int held = 0;
  qor::Bytes out;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // bits beyond the last whole byte
  return out;
}

// ---- The sequence rules --------------------------------------------------------

// Expect: the next seq a numbered stream takes. Once the largest u64 has
// been taken no successor exists, and every later seq is older.
struct Expect {
  std::uint64_t next = 0;
  bool exhausted = false;
};

enum class Verdict { Older, Taken, Gap };

struct Judged {
  Verdict verdict;
  std::uint64_t want;  // the expected value before the event
};

// judge_and_take: the rule shared by the three numberings (the per-session
// output form has no gap, see below): older is skipped, ahead is a gap that
// changes nothing, the expected one is taken and its successor expected.
void take(Expect& e, std::uint64_t seq) {
  if (seq == kMax) {
    e.exhausted = true;
  } else {
    e.next = seq + 1;
  }
}

Judged judge_and_take(Expect& e, std::uint64_t seq) {
  const Judged judged{e.exhausted || seq < e.next ? Verdict::Older
                      : seq > e.next              ? Verdict::Gap
                                                  : Verdict::Taken,
                      e.next};
  if (judged.verdict == Verdict::Taken) take(e, seq);
  return judged;
}

struct SeqModel {
  Expect output;                             // while `sessions` is empty
  std::map<std::uint64_t, Expect> sessions;  // the per-session output form
  std::map<std::uint64_t, Expect> streams;   // per stream_id
  std::optional<Expect> presence;            // unset until the first event

  Judged on_output(std::uint64_t session_id, std::uint64_t seq) {
    if (sessions.empty()) return judge_and_take(output, seq);
    // A session met for the first time starts at its own seq; ahead is
    // taken as well: this form has no gap.
    Expect& e = sessions.try_emplace(session_id, Expect{seq, false}).first->second;
    const Judged judged{e.exhausted || seq < e.next ? Verdict::Older : Verdict::Taken, e.next};
    if (judged.verdict == Verdict::Taken) take(e, seq);
    return judged;
  }
  Judged on_stream(std::uint64_t stream_id, std::uint64_t seq) {
    return judge_and_take(streams.try_emplace(stream_id, Expect{seq, false}).first->second, seq);
  }
  Judged on_presence(std::uint64_t seq) {
    if (!presence) presence = Expect{seq, false};
    return judge_and_take(*presence, seq);
  }
};

// The details of a broken property are only written out when it breaks: the
// checks run after every call, and most of an input's time would otherwise go
// into texts nobody reads.
void require_same(const NextSeq& got, const Expect& want, std::string_view what,
                  std::optional<std::uint64_t> id = std::nullopt) {
  const auto named = [&] {
    return std::string(what) + (id ? " " + std::to_string(*id) : std::string());
  };
  if (got.finished() != want.exhausted) {
    violated("a numbering is finished exactly when the model's is", named());
  }
  if (!want.exhausted && got.want() != want.next) {
    violated("the next expected seq is the model's",
             named() + ": " + std::to_string(got.want()) + " want " + std::to_string(want.next));
  }
}

void require_same_map(const std::unordered_map<std::uint64_t, NextSeq>& got,
                      const std::map<std::uint64_t, Expect>& want, std::string_view what) {
  require(got.size() == want.size(), "a numbering map holds the model's entries", what);
  for (const auto& [id, expect] : want) {
    const auto at = got.find(id);
    if (at == got.end()) {
      violated("a numbering map holds the model's entries",
               std::string(what) + " " + std::to_string(id));
    }
    require_same(at->second, expect, what, id);
  }
}

void require_state(BrainClient& client, const SeqModel& model) {
  require_same(Access::output_seq(client), model.output, "output_seq");
  require_same_map(Access::output_seqs(client), model.sessions, "output_seqs");
  require_same_map(Access::stream_seqs(client), model.streams, "stream_seqs");
  const auto& presence = Access::presence_seq(client);
  require(presence.has_value() == model.presence.has_value(),
          "presence_seq is set exactly when the model's is");
  if (presence) require_same(*presence, *model.presence, "presence_seq");
}

// ---- What one frame yields -----------------------------------------------------

struct Skip {};
struct Failure {
  IoErrorKind kind;
  std::string text;
  std::optional<IoError::Carried> carried;  // nullopt: carries nothing
};
// A numbered seq the library takes with this result (the event, or the
// Base64 failure of a taken event).
struct Taken {
  enum class Numbering { Output, Stream, Presence } numbering;
  std::uint64_t id;
  std::uint64_t seq;
};
struct Prediction {
  std::variant<Skip, BrainEvent, Failure> outcome;
  std::optional<Taken> taken;
};

Failure failure_of(const IoError& e) {
  return Failure{e.kind(), e.text(),
                 e.carried() ? std::optional<IoError::Carried>(*e.carried()) : std::nullopt};
}

Failure gap(std::string what, std::uint64_t seq, std::uint64_t want) {
  return Failure{IoErrorKind::InvalidData,
                 what + " gap: got seq " + std::to_string(seq) + " want " + std::to_string(want),
                 std::nullopt};
}

// with_data: the result of a taken Output or NetStreamData.
template <class Event>
std::variant<Skip, BrainEvent, Failure> with_data(const std::string& data_b64, std::uint64_t id,
                                                  std::uint64_t seq) {
  auto bytes = decode_strict(data_b64);
  auto library = decode_b64(data_b64);
  if (bytes.has_value() != library.has_value()) {
    violated("decode_b64 accepts exactly the strict Base64 texts", data_b64);
  }
  if (!bytes) {
    // Which fault, at which offset, is the decoder's own business (its
    // target checks it); here the error must be that one, carried.
    return Failure{IoErrorKind::InvalidData, library.error().text(),
                   IoError::Carried(library.error())};
  }
  return BrainEvent(Event{std::move(*bytes), id, seq});
}

template <class Record>
Prediction predict_record(Record record, SeqModel& model) {
  if constexpr (std::is_same_v<Record, OutputEvent>) {
    const Judged j = model.on_output(record.session_id, record.seq);
    if (j.verdict == Verdict::Older) return {Skip{}, std::nullopt};
    if (j.verdict == Verdict::Gap) return {gap("output", record.seq, j.want), std::nullopt};
    return {with_data<BrainEvent::Output>(record.data_b64, record.session_id, record.seq),
            Taken{Taken::Numbering::Output, record.session_id, record.seq}};
  } else if constexpr (std::is_same_v<Record, NetStreamData>) {
    const Judged j = model.on_stream(record.stream_id, record.seq);
    if (j.verdict == Verdict::Older) return {Skip{}, std::nullopt};
    if (j.verdict == Verdict::Gap) {
      return {gap("stream " + std::to_string(record.stream_id), record.seq, j.want), std::nullopt};
    }
    return {with_data<BrainEvent::NetStreamData>(record.data_b64, record.stream_id, record.seq),
            Taken{Taken::Numbering::Stream, record.stream_id, record.seq}};
  } else if constexpr (std::is_same_v<Record, NetPresenceEvent>) {
    const Judged j = model.on_presence(record.seq);
    if (j.verdict == Verdict::Older) return {Skip{}, std::nullopt};
    if (j.verdict == Verdict::Gap) return {gap("presence", record.seq, j.want), std::nullopt};
    const std::uint64_t seq = record.seq;
    return {BrainEvent(BrainEvent::NetPresence{std::move(record)}),
            Taken{Taken::Numbering::Presence, 0, seq}};
  } else if constexpr (std::is_same_v<Record, ErrorEvent>) {
    return {BrainEvent(BrainEvent::Error{std::move(record.message)}), std::nullopt};
  } else {
    return {BrainEvent(brain_event::Carrying<Record>{std::move(record)}), std::nullopt};
  }
}

template <std::size_t I>
Prediction predict_row(const Envelope& envelope, SeqModel& model) {
  auto record = json::from_value<RecordAt<I>>(json::Value(envelope.payload));
  if (!record) {
    // Nothing changes: the payload is refused before any rule runs.
    const json::Error& e = record.error();
    return {Failure{e.is_out_of_memory() ? IoErrorKind::OutOfMemory : IoErrorKind::InvalidData,
                    e.text(), IoError::Carried(e)},
            std::nullopt};
  }
  return predict_record(std::move(*record), model);
}

template <std::size_t... I>
Prediction predict_known(std::size_t row, const Envelope& envelope, SeqModel& model,
                         std::index_sequence<I...>) {
  std::optional<Prediction> out;
  (void)((row == I ? (out = predict_row<I>(envelope, model), true) : false) || ...);
  return std::move(*out);
}

Prediction predict(const Envelope& envelope, SeqModel& model) {
  const auto row = known_kind(envelope.kind);
  if (!row) return {BrainEvent(BrainEvent::Unrecognized{envelope}), std::nullopt};
  return predict_known(*row, envelope, model, std::make_index_sequence<kKindCount>{});
}

// ---- Checking a result -----------------------------------------------------------

std::string shown(const Result<BrainEvent>& got) {
  if (!got) return "error " + got.error().debug_text();
  return "event #" + std::to_string(got->index());
}

void require_failure(const Result<BrainEvent>& got, const Failure& want) {
  if (got.has_value())
    violated("next_event fails as predicted", shown(got) + " (want " + want.text + ")");
  const IoError& e = got.error();
  if (e.kind() != want.kind) {
    violated(
        "next_event fails with the predicted kind",
        e.debug_text() + " (want " + std::string(kind_name(want.kind)) + ": " + want.text + ")");
  }
  const std::string text = e.text();
  if (text != want.text) {
    violated("next_event fails with the predicted text", text + " (want " + want.text + ")");
  }
  if (want.carried) {
    if (e.carried() == nullptr || *e.carried() != *want.carried) {
      violated("the error carries the predicted decoder error", e.debug_text());
    }
  } else if (e.carried() != nullptr) {
    violated("the error carries nothing", e.debug_text());
  }
}

// Seqs taken so far, per numbering: none may come twice.
struct TakenSeqs {
  std::set<std::pair<std::uint64_t, std::uint64_t>> outputs;  // (session, seq)
  std::set<std::uint64_t> single_counter_outputs;             // seq, any session
  std::set<std::pair<std::uint64_t, std::uint64_t>> streams;  // (stream, seq)
  std::set<std::uint64_t> presence;

  void note(const Taken& t, bool single_counter) {
    bool fresh = true;
    switch (t.numbering) {
      case Taken::Numbering::Output:
        fresh = outputs.emplace(t.id, t.seq).second;
        if (single_counter) fresh = single_counter_outputs.insert(t.seq).second && fresh;
        break;
      case Taken::Numbering::Stream:
        fresh = streams.emplace(t.id, t.seq).second;
        break;
      case Taken::Numbering::Presence:
        fresh = presence.insert(t.seq).second;
        break;
    }
    if (!fresh) {
      violated("no numbering takes a seq twice",
               "id " + std::to_string(t.id) + " seq " + std::to_string(t.seq));
    }
  }
};

// taken_by: the seq an event shows as taken, read from the event itself.
std::optional<Taken> taken_by(const BrainEvent& event) {
  if (const auto* o = std::get_if<BrainEvent::Output>(&event.variant())) {
    return Taken{Taken::Numbering::Output, o->session_id, o->seq};
  }
  if (const auto* d = std::get_if<BrainEvent::NetStreamData>(&event.variant())) {
    return Taken{Taken::Numbering::Stream, d->stream_id, d->seq};
  }
  if (const auto* p = std::get_if<BrainEvent::NetPresence>(&event.variant())) {
    return Taken{Taken::Numbering::Presence, 0, p->record.seq};
  }
  return std::nullopt;
}

void require_outcome(const Result<BrainEvent>& got, const Prediction& want, TakenSeqs& taken,
                     bool single_counter) {
  if (const auto* failure = std::get_if<Failure>(&want.outcome)) {
    require_failure(got, *failure);
    // A taken event whose data fails still took its seq.
    if (want.taken) taken.note(*want.taken, single_counter);
    return;
  }
  const auto& event = std::get<BrainEvent>(want.outcome);
  if (!got.has_value() || got->index() != event.index()) {
    violated("next_event returns the predicted member",
             shown(got) + " (want event #" + std::to_string(event.index()) + ")");
  }
  require(got->variant() == event.variant(), "next_event returns the predicted event");
  if (auto t = taken_by(*got)) taken.note(*t, single_counter);
}

// ---- The broker's bytes ----------------------------------------------------------

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const noexcept { return pos_ >= size_; }
  std::uint8_t next() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t next_u64() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | next();
    return v;
  }
  std::string_view take(std::size_t n) noexcept {
    n = std::min(n, size_ - std::min(pos_, size_));
    const std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void put_prefix(std::string& out, std::uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
}

std::string frame(std::string_view body) {
  std::string out;
  put_prefix(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::string envelope_body(std::uint32_t protocol_version, std::string_view kind,
                          std::string_view payload) {
  return R"({"protocol_version":)" + std::to_string(protocol_version) + R"(,"kind":)" +
         json_string(kind) + R"(,"payload":)" + std::string(payload) + "}";
}

// Ops: the low four bits of an op byte pick what it writes.
enum Op : std::uint8_t {
  kOutput0,
  kOutput1,
  kOutput2,
  kStreamData0,
  kStreamData1,
  kStreamData2,
  kPresence0,
  kPresence1,
  kStreamEof,
  kTableKind,
  kUnknownKind,
  kRepeat,
  kRawBody,
  kFatalTail,
  kOutput3,
  kStreamData3,
};

constexpr std::size_t kMaxFrames = 512;

// The kinds outside the table, each near one inside it.
constexpr std::array<std::string_view, 13> kUnknownKinds{
    "hello",          "Output", "OUTPUT",           "output ",
    " output",        "outpu",  "net-stream-data ", "net_stream_data",
    "errors",         "",       "net-presence",     std::string_view("output\0", 7),
    "n\xc3\xabt-sent"};

// Payloads for the kinds of the table, by row: good ones, and some that the
// record refuses. Every row may also get null, {} or [].
const std::array<std::vector<std::string_view>, kKindCount> kCanned{{
    {R"({"session_id":1,"seq":0,"data_b64":"aGk="})", R"({"session_id":1,"data_b64":""})"},
    {R"({"session_id":1,"pid":42})", R"({"session_id":2})", R"({"session_id":1,"pid":-1})"},
    {R"({"session_id":1,"code":-3})", R"({"session_id":1})", R"({"session_id":1,"code":null})",
     "[1,0]"},
    {R"({"session_id":1,"role":"controller"})", R"({"session_id":1,"role":"viewer"})",
     R"({"session_id":1,"role":"busy_controlled","by":"x"})",
     R"({"session_id":1,"role":"took_control"})", R"({"session_id":1,"role":2,"by":"y"})",
     R"({"session_id":1,"role":"nobody"})", R"({"role":"viewer"})"},
    {R"({"session_id":1,"rows":24,"cols":80})", "[1,24,80]",
     R"({"session_id":1,"rows":65536,"cols":1})"},
    {R"({"session_id":1,"by":"x"})", R"({"session_id":1})"},
    {R"({"session_id":9})", "[9]"},
    {R"({"session_id":1,"op_id":2,"applied_now":true})", R"({"session_id":1,"op_id":2})"},
    {R"({"enabled":true,"node_id_hex":"ab","addr":{"ip":"::1"},"conn_count":2})",
     R"({"enabled":false})"},
    {R"({"conn_id":1,"remote_id_hex":"ab","op_id":3,"applied_now":true,"remote_addr":"x"})",
     R"({"conn_id":1,"remote_id_hex":"ab"})"},
    {R"({"stream_id":7,"conn_id":1,"op_id":3,"applied_now":true})",
     R"({"stream_id":7,"conn_id":1})"},
    {R"({"stream_id":7,"op_id":1,"applied_now":false})"},
    {R"({"streams":[{"stream_id":7,"conn_id":1,"remote_id_hex":"ab","next_seq":3,"finished":true}]})",
     R"({"streams":[]})"},
    {R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":2,"controller_by":"x"}]})"},
    {R"({"ok":true})", R"({"ok":false,"class":"busy","retry_after_secs":5,"detail":"later"})"},
    {R"({"stream_id":7,"seq":41,"data_b64":"aGk="})"},
    {R"({"stream_id":7,"next_seq":43})"},
    {R"({"seq":100,"kind":"up","conn_id":1,"remote_id_hex":"ab"})"},
    {R"({"message":"boom"})", R"({"message":""})", R"({"message":7})"},
}};
constexpr std::array<std::string_view, 3> kRefusedEverywhere{"null", "{}", "[]"};

// Seq texts that are not a plain u64, for the seq of a numbered event.
constexpr std::array<std::string_view, 9> kOddSeqs{
    "1.0", "-1", "\"7\"", "null", "1e2", "18446744073709551616", "true", "[]", "-0"};

// Characters for made-up data texts: the alphabet, the pad, and a few that
// the strict rules refuse.
constexpr std::string_view kDataChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n-_.";

struct Scenario {
  std::string bytes;                                     // what the broker writes
  bool closes = false;                                   // the broker closes its end after them
  std::map<std::uint64_t, std::uint64_t> session_seeds;  // the per-session form
  std::optional<std::uint64_t> output_seed;              // the single counter
};

class Generator {
 public:
  explicit Generator(Input& in) : in_(in) {}

  Scenario run() {
    const std::uint8_t flags = in_.next();
    scenario_.closes = (flags & 4) != 0;
    if (flags & 1) {
      const int n = 1 + (in_.next() & 3);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = pick_id(in_.next());
        const std::uint64_t seq = pick_seq(in_.next(), std::nullopt);
        scenario_.session_seeds[id] = seq;
        hints_.sessions[id] = Expect{seq, false};
      }
    }
    if (flags & 2) {
      scenario_.output_seed = pick_seq(in_.next(), std::nullopt);
      hints_.output = Expect{*scenario_.output_seed, false};
    }
    while (!in_.empty() && frames_ < kMaxFrames && !ended_) step(in_.next());
    return std::move(scenario_);
  }

 private:
  // A numbered event as written, for the hints of a repeat.
  struct Numbered {
    Taken::Numbering numbering;
    std::uint64_t id;
    std::uint64_t seq;
  };

  void step(std::uint8_t op) {
    const std::uint8_t variant = op >> 4;
    switch (op & 15) {
      case kOutput0:
      case kOutput1:
      case kOutput2:
      case kOutput3:
        numbered(Taken::Numbering::Output, variant);
        break;
      case kStreamData0:
      case kStreamData1:
      case kStreamData2:
      case kStreamData3:
        numbered(Taken::Numbering::Stream, variant);
        break;
      case kPresence0:
      case kPresence1:
        numbered(Taken::Numbering::Presence, variant);
        break;
      case kStreamEof: {
        const std::uint64_t id = pick_id(in_.next());
        const auto hint = hints_.streams.find(id);
        const std::uint64_t next_seq =
            pick_seq(in_.next(), hint == hints_.streams.end() ? std::nullopt
                                                              : std::optional(hint->second.next));
        emit(envelope_body(1, "net-stream-eof",
                           R"({"stream_id":)" + std::to_string(id) + R"(,"next_seq":)" +
                               std::to_string(next_seq) + "}"),
             std::nullopt);
        break;
      }
      case kTableKind: {
        const std::size_t row = in_.next() % kKindCount;
        const std::uint8_t pick = in_.next();
        std::string payload;
        if (pick >= 0xc0) {
          payload = std::string(in_.take(pick & 0x3f));  // may well break the envelope
        } else {
          const auto& canned = kCanned[row];
          const std::size_t at = pick % (canned.size() + kRefusedEverywhere.size());
          payload =
              std::string(at < canned.size() ? canned[at] : kRefusedEverywhere[at - canned.size()]);
        }
        emit(envelope_body(variant == 14 ? 7 : 1, kTableKinds[row], payload), std::nullopt);
        break;
      }
      case kUnknownKind: {
        // With a payload that "output" takes, so a loose match would show.
        const std::string_view kind = kUnknownKinds[in_.next() % kUnknownKinds.size()];
        const std::uint64_t id = pick_id(in_.next());
        const std::uint64_t seq = pick_seq(in_.next(), hint_for(Taken::Numbering::Output, id));
        emit(envelope_body(variant, kind,
                           R"({"session_id":)" + std::to_string(id) + R"(,"seq":)" +
                               std::to_string(seq) + R"(,"data_b64":"aGk="})"),
             std::nullopt);
        break;
      }
      case kRepeat: {
        if (last_frame_.empty()) break;
        const int times = 1 + (in_.next() & 7);
        for (int i = 0; i < times && frames_ < kMaxFrames; ++i) {
          scenario_.bytes += last_frame_;
          ++frames_;
          if (last_numbered_) hint(*last_numbered_);
        }
        break;
      }
      case kRawBody: {
        const std::string_view body = in_.take(in_.next());
        emit(std::string(body), std::nullopt);
        break;
      }
      case kFatalTail:
        fatal_tail(in_.next());
        break;
    }
  }

  // numbered: an "output", "net-stream-data" or "net-presence-event". The
  // variant picks the payload's form: the usual object (most), the keys in
  // another order, the array form, "seq" given twice (the last one counts),
  // a seq that is no u64, no seq, protocol_version 7, an unknown key.
  void numbered(Taken::Numbering numbering, std::uint8_t variant) {
    const bool presence = numbering == Taken::Numbering::Presence;
    const std::uint64_t id = presence ? 0 : pick_id(in_.next());
    const std::uint64_t seq = pick_seq(in_.next(), hint_for(numbering, id));
    std::string data;
    std::string presence_kind;
    if (presence) {
      presence_kind = (in_.next() & 1) ? "down" : "up";
    } else {
      data = pick_data(in_.next());
    }
    const std::string seq_text = std::to_string(seq);
    const std::string_view kind = numbering == Taken::Numbering::Output   ? "output"
                                  : numbering == Taken::Numbering::Stream ? "net-stream-data"
                                                                          : "net-presence-event";
    const std::string id_key = numbering == Taken::Numbering::Output ? "session_id" : "stream_id";
    const std::string id_member = "\"" + id_key + "\":" + std::to_string(id);
    const std::string data_member = R"("data_b64":)" + json_string(data);
    const std::string rest = presence ? R"("kind":)" + json_string(presence_kind) +
                                            R"(,"conn_id":1,"remote_id_hex":"ab")"
                                      : data_member;
    const std::string head = presence ? std::string() : id_member + ",";
    std::string payload;
    bool decodes = true;
    switch (variant) {
      case 9:  // another key order
        payload = "{" + rest + R"(,"seq":)" + seq_text + (presence ? "" : "," + id_member) + "}";
        break;
      case 10:  // the array form
        payload = presence
                      ? "[" + seq_text + "," + json_string(presence_kind) + R"(,1,"ab"])"
                      : "[" + std::to_string(id) + "," + seq_text + "," + json_string(data) + "]";
        break;
      case 11:  // "seq" twice: the later value stands
        payload = "{" + head + R"("seq":)" + std::to_string(seq + 1) + R"(,"seq":)" + seq_text +
                  "," + rest + "}";
        break;
      case 12:  // a seq that is not a u64
        payload = "{" + head + R"("seq":)" + std::string(kOddSeqs[seq % kOddSeqs.size()]) + "," +
                  rest + "}";
        decodes = false;
        break;
      case 13:  // no seq
        payload = "{" + head + rest + "}";
        decodes = false;
        break;
      case 15:  // an unknown key
        payload = "{" + head + R"("seq":)" + seq_text + R"(,"x":[1,{"y":null}],)" + rest + "}";
        break;
      default:
        payload = "{" + head + R"("seq":)" + seq_text + "," + rest + "}";
        break;
    }
    emit(envelope_body(variant == 14 ? 7 : 1, kind, payload),
         decodes ? std::optional(Numbered{numbering, id, seq}) : std::nullopt);
  }

  // fatal_tail: a frame the reader cannot get past, and the end of the
  // broker's bytes.
  void fatal_tail(std::uint8_t pick) {
    std::string tail;
    switch (pick & 3) {
      case 0:  // announced over the limit, by a little or by a lot
        put_prefix(tail, static_cast<std::uint32_t>(MAX_FRAME_LEN + 1 + (pick >> 2)));
        tail += "{}";
        break;
      case 1:
        put_prefix(tail, 0xffffffffu);
        break;
      case 2: {  // cut inside the body
        const std::string body = envelope_body(1, "error", R"({"message":"cut"})");
        put_prefix(tail, static_cast<std::uint32_t>(body.size() + 1 + (pick >> 2)));
        tail += body;
        break;
      }
      case 3: {  // cut inside the prefix
        std::string prefix;
        put_prefix(prefix, 2);
        tail = prefix.substr(0, 1 + (pick >> 2) % 3);
        break;
      }
    }
    scenario_.bytes += tail;
    ended_ = true;
  }

  void emit(const std::string& body, std::optional<Numbered> numbered) {
    last_frame_ = frame(body);
    last_numbered_ = numbered;
    scenario_.bytes += last_frame_;
    ++frames_;
    if (numbered) hint(*numbered);
  }

  // The hints follow the rules on the events as written, so that "the next
  // expected seq" is usually right; they only steer what is written.
  void hint(const Numbered& n) {
    switch (n.numbering) {
      case Taken::Numbering::Output:
        hints_.on_output(n.id, n.seq);
        break;
      case Taken::Numbering::Stream:
        hints_.on_stream(n.id, n.seq);
        break;
      case Taken::Numbering::Presence:
        hints_.on_presence(n.seq);
        break;
    }
  }

  std::optional<std::uint64_t> hint_for(Taken::Numbering numbering, std::uint64_t id) const {
    const auto next = [](const Expect& e) { return e.exhausted ? kMax : e.next; };
    switch (numbering) {
      case Taken::Numbering::Output:
        if (hints_.sessions.empty()) return next(hints_.output);
        if (auto at = hints_.sessions.find(id); at != hints_.sessions.end()) {
          return next(at->second);
        }
        return std::nullopt;
      case Taken::Numbering::Stream:
        if (auto at = hints_.streams.find(id); at != hints_.streams.end()) return next(at->second);
        return std::nullopt;
      case Taken::Numbering::Presence:
        if (hints_.presence) return next(*hints_.presence);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // pick_id: mostly one of four small ids, so that streams and sessions
  // meet again; sometimes a large one or one at the top of the range.
  static std::uint64_t pick_id(std::uint8_t b) {
    if ((b & 0x80) == 0) return b & 3;
    if ((b & 0x40) == 0) return b & 0x3f;
    return kMax - (b & 3);
  }

  // pick_seq: relative to the expected value when there is one: that value
  // (most often), a gap ahead of it, an older one, a resend of the last
  // taken; or one near the top of the range, or any u64.
  std::uint64_t pick_seq(std::uint8_t s, std::optional<std::uint64_t> expected) {
    const std::uint64_t low = s & 31;
    const std::uint64_t base = expected.value_or(low);
    switch (s >> 5) {
      case 0:
      case 1:
      case 2:
        return base;
      case 3:
        return expected ? base + 1 + (low & 7) : low;
      case 4: {
        const std::uint64_t back = 1 + (low & 7);
        return expected ? (base >= back ? base - back : 0) : low;
      }
      case 5:
        return expected ? (base > 0 ? base - 1 : 0) : low;
      case 6:
        return kMax - low;
      default:
        return in_.next_u64();
    }
  }

  // pick_data: the Base64 text of up to 15 input bytes, valid (most often)
  // or broken one way: a symbol short, no padding, padding too long, bits
  // set beyond the last byte, a blank or line break inside, a '=' inside,
  // or made-up text.
  std::string pick_data(std::uint8_t d) {
    const std::string_view raw = in_.take(d & 15);
    std::string text = encode_b64(raw);
    switch (d >> 4) {
      case 9:
        if (!text.empty()) text.pop_back();
        break;
      case 10:
        if (text.ends_with('=')) {
          while (text.ends_with('=')) text.pop_back();
        } else if (!text.empty()) {
          text.pop_back();
        }
        break;
      case 11:
        text += (d & 1) ? "=" : "====";
        break;
      case 12:
        if (const auto at = text.find('='); at != std::string::npos && at > 0) {
          text[at - 1] = kSymbols[(symbol_value(text[at - 1]) + 1) & 63];
        } else if (!text.empty()) {
          text.back() = kSymbols[(symbol_value(text.back()) + 1) & 63];
        }
        break;
      case 13:
        text.insert(
            text.begin() + static_cast<std::ptrdiff_t>((raw.size() * 7) % (text.size() + 1)),
            (d & 1) ? '\n' : ' ');
        break;
      case 14:
        if (text.empty()) {
          text = "=";
        } else {
          text[(raw.size() * 5) % text.size()] = '=';
        }
        break;
      case 15:
        text.clear();
        for (const char c : raw)
          text += kDataChars[static_cast<std::uint8_t>(c) % kDataChars.size()];
        break;
      default:
        break;
    }
    return text;
  }

  Input& in_;
  Scenario scenario_;
  SeqModel hints_;
  std::string last_frame_;
  std::optional<Numbered> last_numbered_;
  std::size_t frames_ = 0;
  bool ended_ = false;
};

// ---- The run ---------------------------------------------------------------------

constexpr std::string_view kDeadlineElapsed = "brain IPC read deadline elapsed";
constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";

void require_error(const Result<BrainEvent>& got, IoErrorKind kind, std::string_view text) {
  require_failure(got, Failure{kind, std::string(text), std::nullopt});
}

void run(const Scenario& scenario) {
  auto [tx, rx] = make_channel<Result<Envelope>>();
  std::optional<ChannelSender<Result<Envelope>>> sender(std::move(tx));
  BrainClient client = Access::make(std::move(rx));

  SeqModel model;
  for (const auto& [id, seq] : scenario.session_seeds) {
    Access::output_seqs(client)[id] = NextSeq(seq);
    model.sessions[id] = Expect{seq, false};
  }
  if (scenario.output_seed) {
    Access::output_seq(client) = NextSeq(*scenario.output_seed);
    model.output = Expect{*scenario.output_seed, false};
  }
  const bool single_counter = model.sessions.empty();
  require_state(client, model);

  const auto past = Clock::now() - std::chrono::seconds(1);
  TakenSeqs taken;
  StringSource source{scenario.bytes};
  bool reader_ended = false;
  // The reader's loop: read a frame, forward it, stop after a failure. A
  // broker that stays connected and silent after its bytes leaves the
  // reader waiting: nothing more comes, and the channel stays open.
  while (!reader_ended && (scenario.closes || !source.bytes.empty())) {
    Result<Envelope> item = codec::read_frame(source);
    Prediction want;
    if (item) {
      want = predict(*item, model);
    } else {
      want = {failure_of(item.error()), std::nullopt};
      reader_ended = true;
    }
    require(sender->send(std::move(item)), "the client's end of the channel is open");
    if (reader_ended) sender.reset();
    if (std::holds_alternative<Skip>(want.outcome)) continue;
    const auto got = client.next_event(past);
    require_outcome(got, want, taken, single_counter);
    require_state(client, model);
  }

  if (reader_ended) {
    // The forwarded failure was the last item: from now on, at once, with
    // or without a deadline.
    require_error(client.next_event(past), IoErrorKind::UnexpectedEof, kReaderEnded);
    require_error(client.next_event(std::nullopt), IoErrorKind::UnexpectedEof, kReaderEnded);
  } else {
    // Every older event still queued is skipped, and then nothing is left.
    require_error(client.next_event(past), IoErrorKind::TimedOut, kDeadlineElapsed);
  }
  require_state(client, model);
}

}  // namespace
}  // namespace fuzz
}  // namespace qor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace qor::fuzz;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    require(kTableKinds[i] == kKnownKinds[i], "the dispatch table holds the brain's kinds in order",
            kTableKinds[i]);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::fuzz;
  Input in(data, size);
  const Scenario scenario = Generator(in).run();
  run(scenario);
  return 0;
}
