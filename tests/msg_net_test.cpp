// Network control replies and stream events read from a payload, the
// debug text of NetStreamOpened, and the written form of NetStreamOpenReq.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "msg_test_rows.hpp"
#include "qor/json/writer.hpp"
#include "qor/msg.hpp"

namespace qor {
namespace {

using msg_test::expect_rows;
using msg_test::Fails;

TEST(MsgNetTest, NetStatusReply) {
  // bare has no node id, a null addr and zero connections. A null "node_id_hex" and a null "addr"
  // both read back to it. "conn_count" defaults to 0 but rejects null in both object and array
  // form.
  const NetStatusReply bare{true, std::nullopt, nullptr, 0};
  // Any JSON value is held unchanged, object keys in their order.
  const json::Value addr =
      json::Object{{"b", json::Value(1)}, {"a", json::Array{json::Value(2), json::Value("x")}}};
  // addr keeps key "b" ahead of "a", as the payload wrote them, and the equality check covers that
  // order. An array in the third position is held as it is, like any other JSON value.
  expect_rows<NetStatusReply>({
      {R"({"enabled":true})", bare},
      {R"({"enabled":true,"node_id_hex":null,"addr":null})", bare},
      {R"([true])", bare},
      {R"({"enabled":false,"node_id_hex":"zz","addr":{"b":1,"a":[2,"x"]},"conn_count":3})",
       NetStatusReply{false, "zz", addr, 3}},
      {R"([true,null,[1,"x"]])",
       NetStatusReply{true, std::nullopt, json::Array{json::Value(1), json::Value("x")}, 0}},
      {R"({"node_id_hex":"zz"})", Fails{"missing field `enabled`"}},
      {R"({"enabled":true,"conn_count":null})", Fails{"invalid type: null, expected u64"}},
      {R"([true,null,null,null])", Fails{"invalid type: null, expected u64"}},
      {R"([])", Fails{"invalid length 0, expected struct NetStatusReply with 4 elements"}},
  });
}

TEST(MsgNetTest, NetDialed) {
  // Only conn_id and remote_id_hex are required, so a two-element array reads to bare. The fifth
  // element is taken as text, as written.
  const NetDialed bare{1, "ab", std::nullopt, false, nullptr};
  expect_rows<NetDialed>({
      {R"({"conn_id":1,"remote_id_hex":"ab"})", bare},
      {R"({"conn_id":1,"remote_id_hex":"ab","op_id":null})", bare},
      {R"([1,"ab"])", bare},
      {R"([1,"ab",5,true,"127.0.0.1:9"])", NetDialed{1, "ab", 5, true, "127.0.0.1:9"}},
      {R"([1])", Fails{"invalid length 1, expected struct NetDialed with 5 elements"}},
  });
}

// op_id is optional and applied_now defaults to false. An object with neither id fails first on
// "stream_id".
TEST(MsgNetTest, NetStreamOpened) {
  expect_rows<NetStreamOpened>({
      {R"({"stream_id":7,"conn_id":1})", NetStreamOpened{7, 1, std::nullopt, false}},
      {R"([7,1,3,true])", NetStreamOpened{7, 1, 3, true}},
      {R"({"op_id":3})", Fails{"missing field `stream_id`"}},
      {R"([7])", Fails{"invalid length 1, expected struct NetStreamOpened with 4 elements"}},
  });
}

// The debug text names the struct, then each field in declaration order. An empty op_id shows as
// None and a set one as Some(n).
TEST(MsgNetTest, NetStreamOpenedDebugText) {
  EXPECT_EQ(debug_text(NetStreamOpened{7, 1, std::nullopt, false}),
            "NetStreamOpened { stream_id: 7, conn_id: 1, op_id: None, applied_now: false }");
  EXPECT_EQ(debug_text(NetStreamOpened{7, 1, 3, true}),
            "NetStreamOpened { stream_id: 7, conn_id: 1, op_id: Some(3), applied_now: true }");
}

// Here op_id must be present, unlike NetStreamOpened, where an object without it still reads.
TEST(MsgNetTest, NetSentNeedsOpId) {
  expect_rows<NetSent>({
      {R"({"stream_id":1,"op_id":2})", NetSent{1, 2, false}},
      {R"({"stream_id":1})", Fails{"missing field `op_id`"}},
      {R"({"stream_id":1,"op_id":2,"applied_now":null})",
       Fails{"invalid type: null, expected a boolean"}},
      {R"([1])", Fails{"invalid length 1, expected struct NetSent with 3 elements"}},
  });
}

// An empty data_b64 is kept as it is. A two-element array fails because all three fields are
// required.
TEST(MsgNetTest, NetStreamData) {
  expect_rows<NetStreamData>({
      // Base64 is checked only when the event is dispatched.
      {R"({"stream_id":1,"seq":2,"data_b64":"not base64!"})", NetStreamData{1, 2, "not base64!"}},
      {R"([1,2,""])", NetStreamData{1, 2, ""}},
      {R"([1,2])", Fails{"invalid length 2, expected struct NetStreamData with 3 elements"}},
  });
}

// The object form skips the unknown "seq" key. The array form has no third place, so [1,5,9] fails
// as too long rather than dropping the 9.
TEST(MsgNetTest, NetStreamEof) {
  expect_rows<NetStreamEof>({
      {R"({"stream_id":1,"next_seq":5,"seq":9})", NetStreamEof{1, 5}},
      {R"([1,5,9])", Fails{"invalid length 3, expected fewer elements in array"}},
      {R"(null)", Fails{"invalid type: null, expected struct NetStreamEof"}},
  });
}

// "kind" is any string taken from the payload, kept as given. A number in its place fails as a
// type error, and so does a quoted seq.
TEST(MsgNetTest, NetPresenceEventKindIsThePayloadsOwn) {
  expect_rows<NetPresenceEvent>({
      {R"({"seq":1,"kind":"net-presence-event","conn_id":2,"remote_id_hex":"ab"})",
       NetPresenceEvent{1, "net-presence-event", 2, "ab"}},
      {R"([1,"joined",2,"ab"])", NetPresenceEvent{1, "joined", 2, "ab"}},
      {R"({"seq":1,"remote_id_hex":"ab"})", Fails{"missing field `kind`"}},
      {R"([1,2,2,"ab"])", Fails{"invalid type: integer `2`, expected a string"}},
      {R"(["1","joined",2,"ab"])", Fails{"invalid type: string \"1\", expected u64"}},
  });
}

// Each request is written two ways, through a json::Value and then to_string, and straight to
// text. Both must give the same compact text. An empty op_id is left out, op_id 0 is still
// written, and the largest u64 keeps all its digits.
TEST(MsgNetTest, NetStreamOpenReqLeavesAbsentOpIdOut) {
  struct Case {
    NetStreamOpenReq req;
    std::string_view text;
  };
  const std::vector<Case> cases{
      {{1, std::nullopt}, R"({"conn_id":1})"},
      {{1, 7}, R"({"conn_id":1,"op_id":7})"},
      {{std::numeric_limits<std::uint64_t>::max(), 0},
       R"({"conn_id":18446744073709551615,"op_id":0})"},
  };
  for (const Case& c : cases) {
    // Labels any failure in this pass with the text the case expects.
    SCOPED_TRACE(std::string(c.text));
    auto value = json::to_value(c.req);
    // Stops this case before *value would be read from an empty result.
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(json::to_string(*value), c.text);
    std::string direct;
    ASSERT_TRUE(json::to_text(c.req, direct).has_value());
    EXPECT_EQ(direct, c.text);
  }
}

}  // namespace
}  // namespace qor
