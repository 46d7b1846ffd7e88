// Envelope decoding against RapidJSON, simdjson and nlohmann::json, over the
// same bytes: parse only, and parse plus reading the fields into the record.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "benches.hpp"
#include "corpus.hpp"
#include "qor/frame.hpp"
#include "qor/json/reader.hpp"
#include "qor/msg.hpp"

namespace qor_bench {
namespace {

// What every reader fills: the envelope's own fields and the payload record.
template <class Record>
struct Decoded {
  std::uint32_t protocol_version = 0;
  std::string kind;
  Record payload;
};

// ---- RapidJSON ---------------------------------------------------------------

namespace rj {
using Node = rapidjson::Value;

const Node& at(const Node& o, const char* key) {
  if (!o.IsObject()) fail("not an object");
  const auto it = o.FindMember(key);
  if (it == o.MemberEnd()) fail("missing field");
  return it->value;
}
std::uint64_t u64(const Node& n) {
  if (!n.IsUint64()) fail("not a u64");
  return n.GetUint64();
}
bool boolean(const Node& n) {
  if (!n.IsBool()) fail("not a bool");
  return n.GetBool();
}
std::string text(const Node& n) {
  if (!n.IsString()) fail("not a string");
  return std::string(n.GetString(), n.GetStringLength());
}
void read(const Node& p, qor::OutputEvent& e) {
  e.session_id = u64(at(p, "session_id"));
  e.seq = u64(at(p, "seq"));
  e.data_b64 = text(at(p, "data_b64"));
}
void read(const Node& p, qor::NetStreamData& e) {
  e.stream_id = u64(at(p, "stream_id"));
  e.seq = u64(at(p, "seq"));
  e.data_b64 = text(at(p, "data_b64"));
}
void read(const Node& p, qor::NetStreamsReply& r) {
  const Node& streams = at(p, "streams");
  if (!streams.IsArray()) fail("not an array");
  r.streams.clear();
  for (const Node& s : streams.GetArray()) {
    r.streams.push_back(qor::NetStreamInfo{
        u64(at(s, "stream_id")), u64(at(s, "conn_id")), text(at(s, "remote_id_hex")),
        u64(at(s, "next_seq")), boolean(at(s, "finished")), boolean(at(s, "initiated_locally"))});
  }
}
template <class Record>
Decoded<Record> decode(const rapidjson::Document& d) {
  Decoded<Record> out;
  const std::uint64_t version = u64(at(d, "protocol_version"));
  if (version > UINT32_MAX) fail("not a u32");
  out.protocol_version = static_cast<std::uint32_t>(version);
  out.kind = text(at(d, "kind"));
  read(at(d, "payload"), out.payload);
  return out;
}
}  // namespace rj

// ---- simdjson ----------------------------------------------------------------

namespace sj {
using Node = simdjson::dom::element;

std::string text(Node n) { return std::string(std::string_view(n.get_string().value())); }
void read(Node p, qor::OutputEvent& e) {
  e.session_id = p["session_id"].get_uint64().value();
  e.seq = p["seq"].get_uint64().value();
  e.data_b64 = text(p["data_b64"].value());
}
void read(Node p, qor::NetStreamData& e) {
  e.stream_id = p["stream_id"].get_uint64().value();
  e.seq = p["seq"].get_uint64().value();
  e.data_b64 = text(p["data_b64"].value());
}
void read(Node p, qor::NetStreamsReply& r) {
  r.streams.clear();
  // Held by value: value() hands out a reference into its temporary.
  const simdjson::dom::array streams = p["streams"].get_array().value();
  for (Node s : streams) {
    r.streams.push_back(qor::NetStreamInfo{
        s["stream_id"].get_uint64().value(), s["conn_id"].get_uint64().value(),
        text(s["remote_id_hex"].value()), s["next_seq"].get_uint64().value(),
        s["finished"].get_bool().value(), s["initiated_locally"].get_bool().value()});
  }
}
template <class Record>
Decoded<Record> decode(Node d) {
  Decoded<Record> out;
  const std::uint64_t version = d["protocol_version"].get_uint64().value();
  if (version > UINT32_MAX) fail("not a u32");
  out.protocol_version = static_cast<std::uint32_t>(version);
  out.kind = text(d["kind"].value());
  read(d["payload"].value(), out.payload);
  return out;
}
}  // namespace sj

// ---- nlohmann::json ----------------------------------------------------------

namespace nl {
using Node = nlohmann::json;

std::string text(const Node& n) { return n.get_ref<const std::string&>(); }
void read(const Node& p, qor::OutputEvent& e) {
  e.session_id = p.at("session_id").get<std::uint64_t>();
  e.seq = p.at("seq").get<std::uint64_t>();
  e.data_b64 = text(p.at("data_b64"));
}
void read(const Node& p, qor::NetStreamData& e) {
  e.stream_id = p.at("stream_id").get<std::uint64_t>();
  e.seq = p.at("seq").get<std::uint64_t>();
  e.data_b64 = text(p.at("data_b64"));
}
void read(const Node& p, qor::NetStreamsReply& r) {
  r.streams.clear();
  for (const Node& s : p.at("streams")) {
    r.streams.push_back(qor::NetStreamInfo{
        s.at("stream_id").get<std::uint64_t>(), s.at("conn_id").get<std::uint64_t>(),
        text(s.at("remote_id_hex")), s.at("next_seq").get<std::uint64_t>(),
        s.at("finished").get<bool>(), s.at("initiated_locally").get<bool>()});
  }
}
template <class Record>
Decoded<Record> decode(const Node& d) {
  Decoded<Record> out;
  out.protocol_version = d.at("protocol_version").get<std::uint32_t>();
  out.kind = text(d.at("kind"));
  read(d.at("payload"), out.payload);
  return out;
}
}  // namespace nl

// ---- The benchmarks ------------------------------------------------------------

const Corpus& corpus(char which) {
  static const Corpus a = small_events();
  static const Corpus b = listing_replies();
  static const Corpus c = large_data();
  return which == 'a' ? a : which == 'b' ? b : c;
}

// run: calls `one` on every text of the corpus in turn.
template <class F>
void run(benchmark::State& state, const Corpus& c, F one) {
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = c.texts[i];
    one(text, i);
    bytes += text.size();
    if (++i == c.texts.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

template <class Record>
void register_corpus(char which) {
  const std::string prefix = std::string("json/") + which + "/";
  const Corpus& c = corpus(which);

  benchmark::RegisterBenchmark((prefix + "qor_envelope").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      auto e = qor::json::from_text<qor::Envelope>(text);
      if (!e) fail("qor envelope does not decode");
      benchmark::DoNotOptimize(e);
    });
  });
  benchmark::RegisterBenchmark((prefix + "qor_envelope_record").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      auto e = qor::json::from_text<qor::Envelope>(text);
      if (!e) fail("qor envelope does not decode");
      Decoded<Record> out{e->protocol_version, std::move(e->kind), {}};
      auto r = qor::json::from_value<Record>(std::move(e->payload));
      if (!r) fail("qor record does not decode");
      out.payload = std::move(*r);
      benchmark::DoNotOptimize(out);
    });
  });
  benchmark::RegisterBenchmark((prefix + "qor_value_parse").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      auto v = qor::json::parse(text);
      if (!v) fail("qor value does not parse");
      benchmark::DoNotOptimize(v);
    });
  });

  benchmark::RegisterBenchmark((prefix + "rapidjson_parse").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      if (d.HasParseError()) fail("rapidjson parse error");
      benchmark::DoNotOptimize(d);
    });
  });
  benchmark::RegisterBenchmark((prefix + "rapidjson_record").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      if (d.HasParseError()) fail("rapidjson parse error");
      auto out = rj::decode<Record>(d);
      benchmark::DoNotOptimize(out);
    });
  });

  // simdjson reads from padded buffers, made once here; its parser is reused,
  // as it is meant to be.
  auto padded = std::make_shared<std::vector<simdjson::padded_string>>();
  for (const auto& t : c.texts) padded->emplace_back(t);
  benchmark::RegisterBenchmark((prefix + "simdjson_parse").c_str(),
                               [&c, padded](benchmark::State& s) {
                                 simdjson::dom::parser parser;
                                 run(s, c, [&](const std::string&, std::size_t i) {
                                   auto d = parser.parse((*padded)[i]);
                                   if (d.error()) fail("simdjson parse error");
                                   benchmark::DoNotOptimize(d);
                                 });
                               });
  benchmark::RegisterBenchmark(
      (prefix + "simdjson_record").c_str(), [&c, padded](benchmark::State& s) {
        simdjson::dom::parser parser;
        run(s, c, [&](const std::string&, std::size_t i) {
          auto out = sj::decode<Record>(parser.parse((*padded)[i]).value());
          benchmark::DoNotOptimize(out);
        });
      });

  benchmark::RegisterBenchmark((prefix + "nlohmann_parse").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      auto j = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(j);
    });
  });
  benchmark::RegisterBenchmark((prefix + "nlohmann_record").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) {
      auto out = nl::decode<Record>(nlohmann::json::parse(text));
      benchmark::DoNotOptimize(out);
    });
  });
}

}  // namespace

void register_json_benchmarks() {
  register_corpus<qor::OutputEvent>('a');
  register_corpus<qor::NetStreamsReply>('b');
  register_corpus<qor::NetStreamData>('c');
}

}  // namespace qor_bench
