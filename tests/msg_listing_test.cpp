// Listing replies: a list is read element by element, object and array
// forms mixed, and the first bad element fails the whole reply.
#include <gtest/gtest.h>

#include <string>

#include "msg_test_rows.hpp"
#include "qor/msg.hpp"

namespace qor {
namespace {

using msg_test::expect_rows;
using msg_test::Fails;

// A missing "streams" gives an empty list in both the object form and the empty array form.
// "Streams" differs in case, so it is skipped whatever it holds, even the integer 5. Elements may
// be objects or arrays. An array element may stop after its four required fields, and the two
// booleans are then false.
TEST(MsgListingTest, NetStreamsReply) {
  // plain is what both the four-key object and the four-element array in the mixed row must read
  // to.
  const NetStreamInfo plain{1, 2, "ab", 0, false, false};
  // In the failing rows the first bad element decides the result: in the row missing "conn_id",
  // the later [5] is never reached. A reply array of two elements fails as too long, because the
  // reply has a single field. A null payload is rejected as a whole.
  expect_rows<NetStreamsReply>({
      {R"({})", NetStreamsReply{}},
      {R"([])", NetStreamsReply{}},
      {R"({"streams":[]})", NetStreamsReply{}},
      {R"({"Streams":5})", NetStreamsReply{}},
      // Mixed forms, defaults left off the end, duplicates kept in order.
      {R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0},
                      [1,2,"ab",0],
                      [3,4,"cd",9,true],
                      [5,6,"",1,false,true]]})",
       NetStreamsReply{{plain, plain, {3, 4, "cd", 9, true, false}, {5, 6, "", 1, false, true}}}},
      {R"([[[1,2,"ab",0]]])", NetStreamsReply{{plain}}},
      // The payload holds only the later of two "streams".
      {R"({"streams":[[1,2,"ab",0]],"streams":[]})", NetStreamsReply{}},
      {R"({"streams":null})", Fails{"invalid type: null, expected a sequence"}},
      {R"({"streams":{"stream_id":1}})", Fails{"invalid type: map, expected a sequence"}},
      {R"({"streams":"ab"})", Fails{"invalid type: string \"ab\", expected a sequence"}},
      {R"({"streams":[[1,2,"ab"]]})",
       Fails{"invalid length 3, expected struct NetStreamInfo with 6 elements"}},
      {R"({"streams":[[1,2,"ab",0],{"stream_id":3,"remote_id_hex":"x","next_seq":0},[5]]})",
       Fails{"missing field `conn_id`"}},
      {R"({"streams":[[1,2,"ab",0,null]]})", Fails{"invalid type: null, expected a boolean"}},
      {R"({"streams":[5]})", Fails{"invalid type: integer `5`, expected struct NetStreamInfo"}},
      {R"([[],[]])", Fails{"invalid length 2, expected fewer elements in array"}},
      {R"(null)", Fails{"invalid type: null, expected struct NetStreamsReply"}},
  });
}

// Only "session_id" is required in each element. "endpoint" and "resume_seq" default to "" and 0
// and reject null. "controller_by" takes null as absent, so three differently spelt elements all
// read to the same bare value.
TEST(MsgListingTest, SessionsReply) {
  // bare: id 7, empty endpoint, resume_seq 0, no controller.
  const SessionInfo bare{7, "", 0, std::nullopt};
  expect_rows<SessionsReply>({
      {R"({})", SessionsReply{}},
      {R"([])", SessionsReply{}},
      {R"({"sessions":[{"session_id":7},[7],{"session_id":7,"controller_by":null}]})",
       SessionsReply{{bare, bare, bare}}},
      {R"({"sessions":[[8,"tty",3,"ann"],{"session_id":9,"endpoint":"x","resume_seq":1}]})",
       SessionsReply{{{8, "tty", 3, "ann"}, {9, "x", 1, std::nullopt}}}},
      {R"({"sessions":[[]]})",
       Fails{"invalid length 0, expected struct SessionInfo with 4 elements"}},
      {R"({"sessions":[{"session_id":7,"endpoint":null}]})",
       Fails{"invalid type: null, expected a string"}},
      {R"({"sessions":[{"session_id":7,"resume_seq":null}]})",
       Fails{"invalid type: null, expected u64"}},
      {R"({"sessions":true})", Fails{"invalid type: boolean `true`, expected a sequence"}},
      {R"(null)", Fails{"invalid type: null, expected struct SessionsReply"}},
  });
}

}  // namespace
}  // namespace qor
