// Allocation-failure sweeps: each operation is run again and again with its
// first, second, third ... allocation failing (once, and from there on),
// until a run in which nothing failed. Every run must end in success or in
// an error value: no crash, no std::terminate, no leak (the sanitizer builds
// check that), and a success must be the whole, right value.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_hooks.hpp"
#include "brain_broker.hpp"
#include "qor/codec.hpp"
#include "qor/json/reader.hpp"
#include "qor/json/record.hpp"
#include "qor/msg.hpp"
#include "test_streams.hpp"
#include "wire_bytes.hpp"

namespace qor::test {
namespace {

using alloc::Failing;
using alloc::FailingAllocations;

constexpr Failing kPlans[] = {Failing::Once, Failing::FromThere};

std::string_view plan_name(Failing how) { return how == Failing::Once ? "once" : "from there on"; }

// A listing as a broker sends it: fifty sessions, some optional fields set.
std::string listing_text() {
  std::string text = R"({"sessions":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) text += ',';
    text += R"({"session_id":)" + std::to_string(i) + R"(,"endpoint":"tcp://10.0.0.)" +
            std::to_string(i) + R"(:4000/with/a/long/path","resume_seq":)" + std::to_string(i * 7) +
            (i % 2 ? R"(,"controller_by":"viewer-)" + std::to_string(i) + "\"" : std::string()) +
            "}";
  }
  return text + "]}";
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << v.error().text();
  return v ? std::move(*v) : json::Value();
}

void report(std::string_view what, Failing how, std::uint64_t points) {
  std::cout << what << ", failing " << plan_name(how) << ": " << points
            << " allocation points swept\n";
  EXPECT_GT(points, 0u) << what;
}

// sweep: for each plan, calls run(n, how) for n = 1, 2, ... until a run in
// which no allocation failed, and reports how many allocation points `what`
// has. run() does its own checking, with the plan already gone, and says
// whether anything failed.
template <class Run>
void sweep(std::string_view what, Run run) {
  for (const Failing how : kPlans) {
    std::uint64_t n = 1;
    for (; run(n, how); ++n) {
      if (::testing::Test::HasFatalFailure() || n > 100'000) {
        ADD_FAILURE() << what << ": sweep stopped at allocation " << n;
        break;
      }
    }
    report(what, how, n - 1);
  }
}

// under_plan: f() with allocation n failing as `how` says; whether anything
// failed.
template <class F>
bool under_plan(std::uint64_t n, Failing how, F f) {
  FailingAllocations plan(n, how);
  f();
  return plan.triggered();
}

template <class T>
void expect_out_of_memory(const Result<T>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::OutOfMemory) << r.error().debug_text();
  EXPECT_TRUE(r.error().text().starts_with("out of memory")) << r.error().text();
}

template <class T>
void expect_json_out_of_memory(const std::expected<T, json::Error>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_out_of_memory()) << r.error().text();
  EXPECT_EQ(r.error().text(), "out of memory");
}

TEST(AllocSweep, ReadFrameOfAListing) {
  const std::string body =
      R"({"protocol_version":1,"kind":"sessions-reply","payload":)" + listing_text() + "}";
  const std::string bytes = wire::frame(body);
  const Envelope want{1, "sessions-reply", parsed(listing_text())};
  sweep("codec::read_frame of a listing", [&](std::uint64_t n, Failing how) {
    MemoryStream stream(bytes);
    Result<Envelope> got = std::unexpected(IoError(IoErrorKind::Other, "not run"));
    const bool triggered = under_plan(n, how, [&] { got = codec::read_frame(stream); });
    if (!triggered) {
      EXPECT_TRUE(got.has_value() && *got == want) << "n = " << n;
    } else if (!got) {
      expect_out_of_memory(got);
    } else {
      EXPECT_EQ(*got, want) << "n = " << n;
    }
    return triggered;
  });
}

TEST(AllocSweep, ParseAListing) {
  const std::string text = listing_text();
  const json::Value want = parsed(text);
  sweep("json::parse of a listing", [&](std::uint64_t n, Failing how) {
    std::expected<json::Value, json::Error> got;
    const bool triggered = under_plan(n, how, [&] { got = json::parse(text); });
    if (got) {
      EXPECT_EQ(*got, want) << "n = " << n;
    } else {
      expect_json_out_of_memory(got);
    }
    return triggered;
  });
}

TEST(AllocSweep, DecodeAListingFromAValue) {
  const json::Value value = parsed(listing_text());
  const auto want = json::from_value<SessionsReply>(value);
  ASSERT_TRUE(want.has_value()) << want.error().text();
  sweep("from_value<SessionsReply>", [&](std::uint64_t n, Failing how) {
    json::Value input = value;
    std::expected<SessionsReply, json::Error> got;
    const bool triggered =
        under_plan(n, how, [&] { got = json::from_value<SessionsReply>(std::move(input)); });
    if (got) {
      EXPECT_EQ(*got, *want) << "n = " << n;
    } else {
      expect_json_out_of_memory(got);
    }
    return triggered;
  });
}

// Copying cannot return an error: it throws std::bad_alloc, and what it had
// built so far is released (the leak check sees it otherwise). A parsed
// value's copy shares its document and allocates nothing; what allocates is
// copying it out of its document (the first non-const access) and copying a
// value that has its own storage.
TEST(AllocSweep, CopyAValue) {
  const json::Value value = parsed(listing_text());
  json::Value own = value;
  (void)own.as_object();
  for (const bool out_of_document : {true, false}) {
    const char* what =
        out_of_document ? "copying a listing out of its document" : "copying a built listing";
    sweep(what, [&](std::uint64_t n, Failing how) {
      std::optional<json::Value> copy;
      bool threw = false;
      const bool triggered = under_plan(n, how, [&] {
        try {
          if (out_of_document) {
            copy.emplace(value);
            (void)copy->as_object();
          } else {
            copy.emplace(own);
          }
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      EXPECT_EQ(threw, triggered) << "n = " << n;
      if (copy && !threw) {
        EXPECT_EQ(*copy, value) << "n = " << n;
      }
      return triggered;
    });
  }
  std::optional<json::Value> shared;
  bool allocated = false;
  {
    alloc::FailingAllocations none(1, Failing::FromThere);
    shared.emplace(value);  // shares the document: nothing to fail
    allocated = none.requests() != 0;
  }
  EXPECT_FALSE(allocated);
  EXPECT_EQ(*shared, value);
}

// A literal copies its elements out of the initializer list, each string
// longer than 13 bytes and each container one allocation: one that fails
// part of the way throws std::bad_alloc and releases the block and the
// elements copied so far. The wanted values are built without literals.
TEST(AllocSweep, BuildALiteral) {
  const std::string a(20, 'a');
  const std::string b(30, 'b');
  const std::string k(16, 'k');
  const std::string j(40, 'j');
  json::Array inner_array;
  inner_array.push_back(json::Value(b));
  json::Array array;
  array.push_back(json::Value(a));
  array.push_back(json::Value(b));
  array.push_back(json::Value(std::move(inner_array)));
  json::Object inner_object;
  inner_object.push_back(json::Member{j, json::Value(a)});
  json::Object object;
  object.push_back(json::Member{k, json::Value(a)});
  object.push_back(json::Member{j, json::Value(b)});
  object.push_back(json::Member{k + j, json::Value(std::move(inner_object))});
  struct Case {
    const char* what;
    std::function<json::Value()> build;
    json::Value want;
  };
  const Case cases[] = {
      {"an array literal",
       [&] {
         return json::Value(
             json::Array{json::Value(a), json::Value(b), json::Value(json::Array{json::Value(b)})});
       },
       json::Value(std::move(array))},
      {"an object literal",
       [&] {
         return json::Value(json::Object{
             json::Member{k, json::Value(a)}, json::Member{j, json::Value(b)},
             json::Member{k + j, json::Value(json::Object{json::Member{j, json::Value(a)}})}});
       },
       json::Value(std::move(object))},
  };
  for (const Case& c : cases) {
    sweep(c.what, [&](std::uint64_t n, Failing how) {
      std::optional<json::Value> built;
      bool threw = false;
      const bool triggered = under_plan(n, how, [&] {
        try {
          built.emplace(c.build());
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      EXPECT_EQ(threw, triggered) << "n = " << n;
      EXPECT_EQ(built.has_value(), !threw) << "n = " << n;
      if (built) {
        EXPECT_EQ(*built, c.want) << "n = " << n;
      }
      return triggered;
    });
  }
}

// Destruction must not need memory: with every allocation failing, values
// of every depth and width are released without asking for any.
TEST(AllocSweep, DestroyingAllocatesNothing) {
  const auto nest = [](json::Value inner, int depth) {
    for (int i = 0; i < depth; ++i) {
      json::Array pair;  // not an initializer list, which would copy
      pair.push_back(std::move(inner));
      pair.push_back(json::Value(i));
      json::Object o;
      o.push_back(json::Member{"k", json::Value(std::move(pair))});
      inner = json::Value(std::move(o));
    }
    return inner;
  };
  for (const int depth : {10, 100, 10'000}) {
    std::optional<json::Value> value(nest(parsed(listing_text()), depth));
    FailingAllocations plan(1, Failing::FromThere);
    value.reset();
    EXPECT_EQ(plan.requests(), 0u) << "depth " << depth;
  }
}

// check_events: the results of one run of the next_event sweep. Events come
// in order, each whole; a lost one is replaced by an OutOfMemory error; the
// stream's end and the ended reader follow. A run in which nothing failed
// has every event.
void check_events(const std::vector<Result<BrainEvent>>& got, const std::vector<BrainEvent>& want,
                  bool triggered, std::uint64_t n) {
  SCOPED_TRACE("n = " + std::to_string(n));
  std::size_t next_want = 0;
  bool ended = false;
  for (const auto& r : got) {
    if (r) {
      ASSERT_FALSE(ended) << "an event after the reader ended";
      while (next_want < want.size() && !(r->variant() == want[next_want].variant())) ++next_want;
      ASSERT_LT(next_want, want.size()) << "an event out of order or half-built";
      ++next_want;
      continue;
    }
    const IoError& e = r.error();
    ASSERT_NE(e.kind(), IoErrorKind::TimedOut) << "a result was lost";
    if (e.kind() == IoErrorKind::OutOfMemory) continue;
    ASSERT_EQ(e.kind(), IoErrorKind::UnexpectedEof) << e.debug_text();
    if (e.text() == kReaderEnded) ended = true;
  }
  if (!triggered) {
    EXPECT_EQ(next_want, want.size());
    EXPECT_TRUE(ended);
  }
}

// next_event over a scripted connection: the broker writes a few events and
// closes. A failed allocation may hit the reader thread (which forwards it
// as its last item) or the client's decoding (which loses that event only).
TEST(AllocSweep, NextEventOverAScriptedConnection) {
  const std::vector<std::pair<std::string, std::string>> script = {
      {"output", R"({"session_id":3,"seq":0,"data_b64":"aGk="})"},
      {"net-stream-data", R"({"stream_id":7,"seq":0,"data_b64":"aGVsbG8gd29ybGQ="})"},
      {"net-presence-event", R"({"seq":0,"kind":"up","conn_id":1,"remote_id_hex":"ab"})"},
      {"sessions-reply", listing_text()},
      {"net-stream-data", R"({"stream_id":7,"seq":1,"data_b64":"aGk="})"},
  };
  std::vector<BrainEvent> want;
  {
    BrainLink link;
    ASSERT_TRUE(link.open());
    for (const auto& [kind, payload] : script) link.broker.send(kind, payload);
    for (std::size_t i = 0; i < script.size(); ++i) {
      auto event = link.next();
      ASSERT_TRUE(event.has_value()) << event.error().debug_text();
      want.push_back(std::move(*event));
    }
  }
  std::string wire_script;
  for (const auto& [kind, payload] : script) {
    std::string body;
    ASSERT_TRUE(json::to_text(envelope(kind, payload), body).has_value());
    wire_script += wire::frame(body);
  }
  // Five events, the end of stream, then the ended reader; a few more calls
  // see that the client stays usable (it keeps saying the reader ended).
  constexpr std::size_t kCalls = 9;
  sweep("next_event over a scripted connection", [&](std::uint64_t n, Failing how) {
    BrainLink link;
    EXPECT_TRUE(link.open());
    std::vector<Result<BrainEvent>> got;
    got.reserve(kCalls);
    const Deadline deadline = Clock::now() + kPatience;
    // The reader thread is waiting in its read: everything it does from
    // here on counts, and the broker's raw writes allocate nothing.
    const bool triggered = under_plan(n, how, [&] {
      link.broker.send_raw(wire_script);
      link.broker.close();
      for (std::size_t i = 0; i < kCalls; ++i) got.push_back(link.client().next_event(deadline));
    });
    check_events(got, want, triggered, n);
    return triggered;
  });
}

// What the reader thread cannot allocate it forwards as OutOfMemory naming
// it, its last item, and ends; the client then says the reader has ended.
// Requests of 1 MiB and more fail here, as under an address-space limit.
TEST(AllocSweep, ReaderForwardsWhatItCannotAllocate) {
  std::string dense = "[0";
  for (int i = 0; i < 100'000; ++i) dense += ",0";
  dense += "]";
  const std::string dense_body = R"({"protocol_version":1,"kind":"x","payload":)" + dense + "}";
  struct Case {
    std::string name;
    std::string bytes;  // what the broker writes after one good event
    std::string text;
  };
  const std::vector<Case> cases = {
      // 16 MiB announced, 6 bytes of body sent: the allocation comes first.
      {"announced body", wire::prefix(MAX_FRAME_LEN) + "{\"pro",
       "out of memory: a frame body of 16777216 bytes"},
      // A small body whose values need far more room than its text.
      {"dense array", wire::frame(dense_body),
       "out of memory: decoding a frame body of " + std::to_string(dense_body.size()) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrainLink link;
    ASSERT_TRUE(link.open());
    link.broker.send("output", R"({"session_id":3,"seq":0,"data_b64":"aGk="})");
    std::vector<Result<BrainEvent>> got;
    {
      alloc::RefusingLarge limit(1 << 20);
      link.broker.send_raw(c.bytes);
      for (int i = 0; i < 3; ++i) got.push_back(link.next());
    }
    ASSERT_TRUE(got[0].has_value()) << got[0].error().debug_text();
    expect_error(got[1], IoErrorKind::OutOfMemory, c.text);
    expect_error(got[2], IoErrorKind::UnexpectedEof, kReaderEnded);
  }
}

}  // namespace
}  // namespace qor::test
