// The reader of a "subscribed" payload.
//
// The outcome has no key of its own: "role" (and "by" for BusyControlled)
// stand beside "session_id" in the reply's object. The reply's own field is
// settled first, so a reply without a good "session_id" reports that whatever
// its "role" holds; only then is "role" read, by text or by index, and last
// the selected member's own field. Keys that belong to neither are skipped.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor/msg.hpp"

namespace qor::json {
namespace {

using Outcome = SubscribeOutcome;

// The "role" texts, in the order of the members' indexes.
constexpr std::array<std::string_view, 4> kRoleNames{"controller", "viewer", "busy_controlled",
                                                     "took_control"};
static_assert(kRoleNames.size() == std::variant_size_v<decltype(Outcome::member)>);

constexpr std::string_view kRoleExpected = "variant identifier";
constexpr std::string_view kRoleRange = "variant index 0 <= i < 4";

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// read_role_index: the index of the member that "role" selects.
std::expected<std::size_t, Error> read_role_index(const Value& role) {
  switch (role.type()) {
    case Value::Type::String:
      for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
        if (role.as_string() == kRoleNames[i]) return i;
      }
      return fail(message::unknown_variant(
          role.as_string(), std::vector<std::string_view>(kRoleNames.begin(), kRoleNames.end())));
    case Value::Type::UInt:
      if (role.as_uint() < kRoleNames.size()) return static_cast<std::size_t>(role.as_uint());
      return fail(message::invalid_value(found(role), kRoleRange));
    case Value::Type::Null:
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double:
    case Value::Type::Array:
    case Value::Type::Object:
      return fail(message::invalid_type(found(role), kRoleExpected));
  }
  return fail(message::invalid_type(found(role), kRoleExpected));  // unreachable
}

}  // namespace

std::expected<SubscribedReply, Error> Record<SubscribedReply>::read(Value&& value) {
  if (value.type() != Value::Type::Object) {
    return fail(message::invalid_type(found(value), "struct SubscribedReply"));
  }

  // One walk: "session_id" is read as soon as it is met; "role" and "by" are
  // only noted, since they are read after the reply's own field is settled.
  // A Value holds each key once, so the first match is the only one.
  std::optional<std::uint64_t> session_id;
  const Value* role = nullptr;
  const Value* by = nullptr;
  for (const Member& member : std::as_const(value).as_object()) {
    if (member.key == "session_id") {
      auto id = read_as<std::uint64_t>(member.value);
      if (!id) return std::unexpected(std::move(id.error()));
      session_id = *id;
    } else if (member.key == "role") {
      if (role == nullptr) role = &member.value;
    } else if (member.key == "by") {
      if (by == nullptr) by = &member.value;
    }
  }
  if (!session_id) return fail(message::missing_field("session_id"));
  if (role == nullptr) return fail(message::missing_field("role"));

  auto index = read_role_index(*role);
  if (!index) return std::unexpected(std::move(index.error()));

  SubscribedReply reply{*session_id, {}};
  switch (*index) {
    case 0:
      reply.outcome.member = Outcome::Controller{};
      break;
    case 1:
      reply.outcome.member = Outcome::Viewer{};
      break;
    case 2: {
      if (by == nullptr) return fail(message::missing_field("by"));
      auto text = read_as<std::string>(*by);
      if (!text) return std::unexpected(std::move(text.error()));
      reply.outcome.member = Outcome::BusyControlled{std::move(*text)};
      break;
    }
    case 3:
      reply.outcome.member = Outcome::TookControl{};
      break;
  }
  return reply;
}

}  // namespace qor::json
