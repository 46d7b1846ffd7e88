// Control replies read from a payload. SubscribedReply has a reader of its
// own: the outcome's keys sit beside "session_id", "session_id" is settled
// before "role", and "role" is given by text or by index.
#include <gtest/gtest.h>

#include <string>

#include "msg_test_rows.hpp"
#include "qor/msg.hpp"

namespace qor {
namespace {

using msg_test::expect_rows;
using msg_test::Fails;
using Outcome = SubscribeOutcome;

// Builds a wanted reply from an id and an outcome, so each row can give its expected value in one
// short call.
SubscribedReply subscribed(std::uint64_t session_id, Outcome outcome) {
  return SubscribedReply{session_id, std::move(outcome)};
}

// Role names are matched case-sensitively. "Viewer" fails with this whole text, while "viewer" is
// read. The text lists the four accepted names.
constexpr std::string_view kUnknownViewer =
    "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, "
    "`took_control`";
// A digit sent as a string is compared as a name, not taken as an index. So "2" fails here, while
// the bare integer 2 is read as busy_controlled.
constexpr std::string_view kUnknown2 =
    "unknown variant `2`, expected one of `controller`, `viewer`, `busy_controlled`, "
    "`took_control`";

// Each role name has an index in the order the error texts list them: 0 controller, 1 viewer, 2
// busy_controlled, 3 took_control. Either form gives the same outcome. Only busy_controlled
// carries "by", which is read from a key beside "session_id", and the rows show that the position
// of a key in the object makes no difference.
TEST(MsgControlTest, SubscribedReplyReadsRoleByTextOrIndex) {
  expect_rows<SubscribedReply>({
      {R"({"session_id":7,"role":"viewer"})", subscribed(7, {Outcome::Viewer{}})},
      {R"({"role":"viewer","session_id":7})", subscribed(7, {Outcome::Viewer{}})},
      {R"({"session_id":7,"role":1})", subscribed(7, {Outcome::Viewer{}})},
      {R"({"session_id":7,"role":0})", subscribed(7, {Outcome::Controller{}})},
      {R"({"session_id":7,"role":"took_control"})", subscribed(7, {Outcome::TookControl{}})},
      {R"({"session_id":7,"role":3})", subscribed(7, {Outcome::TookControl{}})},
      {R"({"session_id":7,"role":"busy_controlled","by":"ann"})",
       subscribed(7, {Outcome::BusyControlled{"ann"}})},
      {R"({"by":"ann","session_id":7,"role":2})", subscribed(7, {Outcome::BusyControlled{"ann"}})},
      // Keys of neither the reply nor the member are skipped, whatever they hold.
      {R"({"session_id":7,"role":"busy_controlled","by":"","x":{"y":[1,null]}})",
       subscribed(7, {Outcome::BusyControlled{""}})},
      // Members without fields skip "by" too, even one that is no string.
      {R"({"session_id":7,"role":"controller","by":5,"x":[{}]})",
       subscribed(7, {Outcome::Controller{}})},
      // A key repeated in the payload text arrives once, with its last value.
      {R"({"session_id":1,"role":"viewer","session_id":7,"role":"controller"})",
       subscribed(7, {Outcome::Controller{}})},
  });
}

// One row per failure, in the order in which the reader finds them.
TEST(MsgControlTest, SubscribedReplyFailuresInOrder) {
  // The earlier rows show the order. A payload that is not an object fails before any field is
  // read. A null "session_id" fails on its type before the unknown role "nobody" is looked at. A
  // missing "session_id" is reported before that role too. Index 4 is one past the last of four
  // members and fails as a value. Negative, fractional, null and map roles fail as types. "Role"
  // and "By" differ in case, so they count as missing.
  expect_rows<SubscribedReply>({
      {R"([7,"viewer"])", Fails{"invalid type: sequence, expected struct SubscribedReply"}},
      {R"(null)", Fails{"invalid type: null, expected struct SubscribedReply"}},
      {R"({"role":"nobody","session_id":null})", Fails{"invalid type: null, expected u64"}},
      {R"({"role":"nobody","by":5})", Fails{"missing field `session_id`"}},
      {R"({"x":1})", Fails{"missing field `session_id`"}},
      {R"({"session_id":7,"role":"Viewer"})", Fails{kUnknownViewer}},
      {R"({"session_id":7,"role":"2"})", Fails{kUnknown2}},
      {R"({"session_id":7,"role":4})",
       Fails{"invalid value: integer `4`, expected variant index 0 <= i < 4"}},
      {R"({"session_id":7,"role":-1})",
       Fails{"invalid type: integer `-1`, expected variant identifier"}},
      {R"({"session_id":7,"role":1.5})",
       Fails{"invalid type: floating point `1.5`, expected variant identifier"}},
      {R"({"session_id":7,"role":null})", Fails{"invalid type: null, expected variant identifier"}},
      {R"({"session_id":7,"role":{"viewer":null}})",
       Fails{"invalid type: map, expected variant identifier"}},
      {R"({"session_id":7,"Role":"viewer"})", Fails{"missing field `role`"}},
      {R"({"session_id":7,"role":"busy_controlled","by":null})",
       Fails{"invalid type: null, expected a string"}},
      {R"({"session_id":7,"role":"busy_controlled","by":5})",
       Fails{"invalid type: integer `5`, expected a string"}},
      {R"({"session_id":7,"role":"busy_controlled","By":"ann"})", Fails{"missing field `by`"}},
  });
}

// applied_now may be left out of either form and is then false, but an explicit null is rejected.
// The array form may stop after two elements, although the length error quotes the struct's full
// three.
TEST(MsgControlTest, AppliedEvent) {
  expect_rows<AppliedEvent>({
      {R"({"session_id":1,"op_id":2})", AppliedEvent{1, 2, false}},
      {R"([1,2])", AppliedEvent{1, 2, false}},
      {R"([1,2,true])", AppliedEvent{1, 2, true}},
      {R"([1])", Fails{"invalid length 1, expected struct AppliedEvent with 3 elements"}},
      {R"({"session_id":1})", Fails{"missing field `op_id`"}},
      {R"({"session_id":1,"op_id":2,"applied_now":null})",
       Fails{"invalid type: null, expected a boolean"}},
  });
}

TEST(MsgControlTest, PairJoinReply) {
  // bare is a success with no class, no retry delay and an empty detail. "class" and
  // "retry_after_secs" take null as absent. "detail" defaults to "" yet rejects null. "class_" is
  // an unknown key and is skipped.
  const PairJoinReply bare{true, std::nullopt, std::nullopt, ""};
  expect_rows<PairJoinReply>({
      {R"({"ok":true})", bare},
      {R"([true])", bare},
      {R"({"ok":true,"class":null,"retry_after_secs":null})", bare},
      {R"({"ok":true,"class_":"x"})", bare},
      {R"({"ok":false,"class":"busy","retry_after_secs":30,"detail":"later"})",
       PairJoinReply{false, "busy", 30, "later"}},
      {R"([false,"busy",30])", PairJoinReply{false, "busy", 30, ""}},
      {R"({})", Fails{"missing field `ok`"}},
      {R"([])", Fails{"invalid length 0, expected struct PairJoinReply with 4 elements"}},
      {R"({"ok":true,"detail":null})", Fails{"invalid type: null, expected a string"}},
      {R"({"ok":true,"retry_after_secs":-1})", Fails{"invalid value: integer `-1`, expected u64"}},
  });
}

// "message" is required, but an empty string is accepted. The array form needs exactly its one
// element.
TEST(MsgControlTest, ErrorEvent) {
  expect_rows<ErrorEvent>({
      {R"(["boom"])", ErrorEvent{"boom"}},
      {R"({"message":""})", ErrorEvent{""}},
      {R"({})", Fails{"missing field `message`"}},
      {R"([])", Fails{"invalid length 0, expected struct ErrorEvent with 1 element"}},
  });
}

}  // namespace
}  // namespace qor
