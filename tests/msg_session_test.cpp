// Session events read from a payload: array forms, optional and required
// fields, integer ranges, wrong types, skipped keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "msg_test_rows.hpp"
#include "qor/msg.hpp"

namespace qor {
namespace {

using msg_test::expect_rows;
using msg_test::Fails;

// seq holds the full u64 range up to 18446744073709551615. A repeated "session_id" keeps its later
// 9. A -1 fails as a value out of range, while "5" and 2.5 fail as types. Case matters in keys, so
// "SESSION_ID" leaves session_id missing.
TEST(MsgSessionTest, OutputEvent) {
  expect_rows<OutputEvent>({
      // data_b64 is only text here: not Base64, or empty, is still read.
      {R"({"session_id":1,"seq":18446744073709551615,"data_b64":"!!"})",
       OutputEvent{1, std::numeric_limits<std::uint64_t>::max(), "!!"}},
      {R"([1,2,""])", OutputEvent{1, 2, ""}},
      {R"({"session_id":1,"seq":2,"data_b64":"","session_id":9})", OutputEvent{9, 2, ""}},
      {R"([1,2])", Fails{"invalid length 2, expected struct OutputEvent with 3 elements"}},
      {R"({"session_id":1})", Fails{"missing field `seq`"}},
      {R"({"SESSION_ID":1,"seq":2,"data_b64":""})", Fails{"missing field `session_id`"}},
      {R"({"session_id":1,"seq":-1,"data_b64":""})",
       Fails{"invalid value: integer `-1`, expected u64"}},
      {R"({"session_id":1,"seq":"5","data_b64":""})",
       Fails{"invalid type: string \"5\", expected u64"}},
      {R"({"session_id":1,"seq":2.5,"data_b64":""})",
       Fails{"invalid type: floating point `2.5`, expected u64"}},
      {R"({"session_id":1,"seq":2,"data_b64":null})",
       Fails{"invalid type: null, expected a string"}},
  });
}

// pid counts as absent when the key is missing, when it is null or when it is spelt "PID". The
// array form takes one or two elements: zero is too few and three too many. pid is u32, so
// 4294967295 is the largest accepted and 4294967296 fails as a value.
TEST(MsgSessionTest, SpawnedPidIsOptional) {
  expect_rows<Spawned>({
      {R"({"session_id":1})", Spawned{1, std::nullopt}},
      {R"({"session_id":1,"pid":null})", Spawned{1, std::nullopt}},
      {R"({"session_id":1,"PID":5})", Spawned{1, std::nullopt}},
      {R"([1])", Spawned{1, std::nullopt}},
      {R"([1,null])", Spawned{1, std::nullopt}},
      {R"([1,4294967295])", Spawned{1, 4294967295U}},
      {R"({"session_id":1,"pid":4294967296})",
       Fails{"invalid value: integer `4294967296`, expected u32"}},
      {R"({"session_id":1,"pid":-1})", Fails{"invalid value: integer `-1`, expected u32"}},
      {R"({"session_id":1,"pid":1.5})", Fails{"invalid type: floating point `1.5`, expected u32"}},
      {R"([])", Fails{"invalid length 0, expected struct Spawned with 2 elements"}},
      {R"([1,2,3])", Fails{"invalid length 3, expected fewer elements in array"}},
  });
}

// code is an optional i32. Both ends of its range are read, and one past either end fails as a
// value, not as a type.
TEST(MsgSessionTest, ExitEventCodeIsSigned) {
  expect_rows<ExitEvent>({
      {R"({"session_id":1,"code":-1})", ExitEvent{1, -1}},
      {R"({"session_id":1,"code":-2147483648})",
       ExitEvent{1, std::numeric_limits<std::int32_t>::min()}},
      {R"({"session_id":1,"code":2147483647})",
       ExitEvent{1, std::numeric_limits<std::int32_t>::max()}},
      {R"({"session_id":1})", ExitEvent{1, std::nullopt}},
      {R"({"session_id":1,"code":2147483648})",
       Fails{"invalid value: integer `2147483648`, expected i32"}},
      {R"({"session_id":1,"code":-2147483649})",
       Fails{"invalid value: integer `-2147483649`, expected i32"}},
  });
}

// rows and cols are u16: 65535 is read, while 65536 and -1 fail as values. The array form allows
// at most three elements.
TEST(MsgSessionTest, SizeEventIsU16) {
  expect_rows<SizeEvent>({
      {R"({"session_id":1,"rows":65535,"cols":0})", SizeEvent{1, 65535, 0}},
      {R"({"session_id":1,"rows":65536,"cols":0})",
       Fails{"invalid value: integer `65536`, expected u16"}},
      {R"({"session_id":1,"rows":1,"cols":-1})",
       Fails{"invalid value: integer `-1`, expected u16"}},
      {R"({"session_id":1,"rows":1})", Fails{"missing field `cols`"}},
      {R"([1,2,3,4])", Fails{"invalid length 4, expected fewer elements in array"}},
      // A frame without a payload carries null.
      {R"(null)", Fails{"invalid type: null, expected struct SizeEvent"}},
  });
}

// "by" is required but may be empty. The two-field array form needs both fields.
TEST(MsgSessionTest, DisplacedEvent) {
  expect_rows<DisplacedEvent>({
      {R"({"session_id":1,"by":""})", DisplacedEvent{1, ""}},
      {R"({"session_id":1})", Fails{"missing field `by`"}},
      {R"([1])", Fails{"invalid length 1, expected struct DisplacedEvent with 2 elements"}},
  });
}

// Only session_id is read. "by" and "rows" are skipped whatever they hold, and the array form
// takes exactly its one element.
TEST(MsgSessionTest, ViewerEvictedEvent) {
  expect_rows<ViewerEvictedEvent>({
      {R"({"session_id":7,"by":"x","rows":[1,{"a":null}]})", ViewerEvictedEvent{7}},
      {R"([7])", ViewerEvictedEvent{7}},
      {R"({})", Fails{"missing field `session_id`"}},
      {R"([])", Fails{"invalid length 0, expected struct ViewerEvictedEvent with 1 element"}},
  });
}

}  // namespace
}  // namespace qor
