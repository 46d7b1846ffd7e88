// Fuzz target: the payload of every kind the brain dispatches, decoded the
// way next_event decodes it: the body is parsed into a json::Value (as the
// envelope's payload is) and read with json::from_value<Record>.
//
// Input: the first byte picks the kind (its index in DISPATCH_TABLE, modulo
// the number of kinds); the rest is the payload's JSON text.
//
// Properties:
//   - a record that decodes encodes (to_value) to a value that decodes to an
//     equal record, and to_text writes the same text as writing that value;
//     SubscribedReply has no writer, so an encoder of its wire form written
//     here stands in for it;
//   - a record that decodes from the text directly (from_text, where the
//     record has a field table) decodes equally from the parsed value;
//   - a failed decode has a message and no position; a failed parse has a
//     message and a position;
//   - the Base64 data of "output" and "net-stream-data" decodes or fails with
//     a message, as next_event then does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "fuzz_check.hpp"
#include "json_checks.hpp"
#include "qor/base64.hpp"
#include "qor/brain_event.hpp"
#include "qor/dispatch_table.hpp"
#include "qor/json/reader.hpp"
#include "qor/json/record.hpp"
#include "qor/json/writer.hpp"
#include "qor/msg.hpp"

namespace qor::fuzz {
namespace {

// The dispatch table of BrainClient::next_event itself; the static_asserts
// below also tie it to BrainEvent's members.
using Kinds = std::remove_cvref_t<decltype(DISPATCH_TABLE)>;
constexpr std::size_t kKindCount = std::tuple_size_v<Kinds>;

// The record behind each BrainEvent member.
template <class Event>
struct RecordOf;
template <class R>
struct RecordOf<brain_event::Carrying<R>> {
  using type = R;
};
template <>
struct RecordOf<brain_event::Output> {
  using type = OutputEvent;
};
template <>
struct RecordOf<brain_event::NetStreamData> {
  using type = qor::NetStreamData;
};
template <>
struct RecordOf<brain_event::Error> {
  using type = ErrorEvent;
};

// The record of the kind at index I.
template <std::size_t I>
using RecordAt = typename std::tuple_element_t<I, Kinds>::RecordType;

// Every dispatched kind is one BrainEvent member, in the same order, and the
// member after them is Unrecognized.
template <std::size_t... I>
constexpr bool same_order(std::index_sequence<I...>) {
  return (
      std::is_same_v<typename RecordOf<std::variant_alternative_t<I, brain_event::Variant>>::type,
                     RecordAt<I>> &&
      ...);
}
static_assert(std::variant_size_v<brain_event::Variant> == kKindCount + 1);
static_assert(same_order(std::make_index_sequence<kKindCount>{}));
static_assert(std::is_same_v<std::variant_alternative_t<kKindCount, brain_event::Variant>,
                             brain_event::Unrecognized>);

template <class R>
constexpr bool kHasFieldTable = requires {
  json::Record<R>::fields;
};

// The wire form of a "subscribed" payload: the outcome's keys beside
// "session_id", "role" by its text.
json::Value encode_subscribed(const SubscribedReply& reply) {
  json::Object object{json::Member{"session_id", json::Value(reply.session_id)}};
  auto role = [&](std::string_view name) {
    object.push_back(json::Member{"role", json::Value(name)});
  };
  std::visit(
      [&](const auto& member) {
        using M = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<M, SubscribeOutcome::Controller>) {
          role("controller");
        } else if constexpr (std::is_same_v<M, SubscribeOutcome::Viewer>) {
          role("viewer");
        } else if constexpr (std::is_same_v<M, SubscribeOutcome::BusyControlled>) {
          role("busy_controlled");
          object.push_back(json::Member{"by", json::Value(member.by)});
        } else {
          static_assert(std::is_same_v<M, SubscribeOutcome::TookControl>);
          role("took_control");
        }
      },
      reply.outcome.member);
  return json::Value(std::move(object));
}

void check_data_b64(std::string_view data_b64) {
  auto bytes = decode_b64(data_b64);
  if (!bytes) require(!bytes.error().text().empty(), "a Base64 error has a text");
}

template <class R>
void check_round_trip(const R& record) {
  json::Value encoded;
  if constexpr (kHasFieldTable<R>) {
    auto value = json::to_value(record);
    require(value.has_value(), "a record encodes to a value");
    std::string text;
    require(json::to_text(record, text).has_value(), "a record encodes to text");
    require(json::to_string(*value) == text, "to_text writes what to_value holds", text);
    auto from_text = json::from_text<R>(text);
    require(from_text.has_value() && *from_text == record,
            "an encoded record decodes from its text to an equal record", text);
    encoded = std::move(*value);
  } else {
    encoded = encode_subscribed(record);
  }
  const std::string shown = json::to_string(encoded);
  auto again = json::from_value<R>(std::move(encoded));
  require(again.has_value(), "an encoded record decodes",
          again ? std::string_view(shown) : std::string_view(again.error().text()));
  require(*again == record, "an encoded record decodes to an equal record", shown);
}

template <class R>
void check_kind(std::string_view text, const json::Value& payload) {
  auto record = json::from_value<R>(payload);
  if constexpr (kHasFieldTable<R>) {
    if (auto direct = json::from_text<R>(text); direct) {
      require(record.has_value(), "the value source accepts what the text source accepts",
              record ? std::string_view() : std::string_view(record.error().text()));
      require(*record == *direct, "both sources decode the same record", text);
    } else {
      require_text_error(direct.error(), text);
    }
  }
  if (!record) {
    require_value_error(record.error());
    return;
  }
  check_round_trip(*record);
  if constexpr (std::is_same_v<R, OutputEvent> || std::is_same_v<R, qor::NetStreamData>) {
    check_data_b64(record->data_b64);
  }
}

template <std::size_t... I>
void dispatch(std::size_t index, std::string_view text, const json::Value& payload,
              std::index_sequence<I...>) {
  (void)((index == I ? (check_kind<RecordAt<I>>(text, payload), true) : false) || ...);
}

}  // namespace
}  // namespace qor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::fuzz;
  if (size == 0) return 0;
  const std::size_t kind = data[0] % kKindCount;
  const std::string_view text = as_text(data + 1, size - 1);
  auto payload = qor::json::parse(text);
  if (!payload) {
    require_text_error(payload.error(), text);
    return 0;
  }
  dispatch(kind, text, *payload, std::make_index_sequence<kKindCount>{});
  return 0;
}
