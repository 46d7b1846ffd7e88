// Envelope decoding against RapidJSON, simdjson and nlohmann::json, over the
// same bytes: parse only, and parse plus reading the fields into the record.
// Also the instruction count of one decoder over one corpus, for callgrind
// (count_main), and the driver that runs the binary under callgrind for each
// decoder (count_instructions).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without valgrind's header the count mode still runs, it only counts
// nothing; the driver then reports no figure.
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "benches.hpp"
#include "corpus.hpp"
#include "fair_rapidjson.hpp"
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
// The envelope alone, as from_text<Envelope> gives it: its two fields read
// and checked, the payload left in the document.
Decoded<const Node*> envelope(const Node& d) {
  Decoded<const Node*> out;
  const std::uint64_t version = u64(at(d, "protocol_version"));
  if (version > UINT32_MAX) fail("not a u32");
  out.protocol_version = static_cast<std::uint32_t>(version);
  out.kind = text(at(d, "kind"));
  out.payload = &at(d, "payload");
  return out;
}
template <class Record>
Decoded<Record> decode(const Node& d) {
  Decoded<const Node*> e = envelope(d);
  Decoded<Record> out{e.protocol_version, std::move(e.kind), {}};
  read(*e.payload, out.payload);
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

// ---- simdjson On-Demand ------------------------------------------------------
// No DOM: the fields are found and converted as the walk reaches them, in
// the order the broker writes them (any order is accepted).

namespace od {
using Object = simdjson::ondemand::object;

std::string text(simdjson::simdjson_result<simdjson::ondemand::value> v) {
  return std::string(std::string_view(v.get_string().value()));
}
void read(Object& p, qor::OutputEvent& e) {
  e.session_id = p["session_id"].get_uint64().value();
  e.seq = p["seq"].get_uint64().value();
  e.data_b64 = text(p["data_b64"]);
}
void read(Object& p, qor::NetStreamData& e) {
  e.stream_id = p["stream_id"].get_uint64().value();
  e.seq = p["seq"].get_uint64().value();
  e.data_b64 = text(p["data_b64"]);
}
void read(Object& p, qor::NetStreamsReply& r) {
  r.streams.clear();
  for (auto item : p["streams"].get_array()) {
    Object s = item.get_object().value();
    // A braced list is evaluated left to right: the fields in their order.
    r.streams.push_back(qor::NetStreamInfo{
        s["stream_id"].get_uint64().value(), s["conn_id"].get_uint64().value(),
        text(s["remote_id_hex"]), s["next_seq"].get_uint64().value(),
        s["finished"].get_bool().value(), s["initiated_locally"].get_bool().value()});
  }
}
template <class Record>
Decoded<Record> decode(simdjson::ondemand::parser& parser, simdjson::padded_string_view text_in) {
  simdjson::ondemand::document d = parser.iterate(text_in).value();
  Object o = d.get_object().value();
  Decoded<Record> out;
  const std::uint64_t version = o["protocol_version"].get_uint64().value();
  if (version > UINT32_MAX) fail("not a u32");
  out.protocol_version = static_cast<std::uint32_t>(version);
  out.kind = text(o["kind"]);
  Object p = o["payload"].get_object().value();
  read(p, out.payload);
  return out;
}
}  // namespace od

// PaddedCopy: simdjson reads a text followed by SIMDJSON_PADDING readable
// bytes. A reader that reads frames into a buffer of its own copies each
// body into one reused buffer with that room after it; this is that copy,
// which the `_copy_` decoders time with the parse (as the library's and
// fair RapidJSON's copies of the text are timed). One per thread.
class PaddedCopy {
 public:
  simdjson::padded_string_view load(std::string_view text) {
    if (capacity_ < text.size() + simdjson::SIMDJSON_PADDING) {
      capacity_ = text.size() + simdjson::SIMDJSON_PADDING;
      buffer_.reset(new char[capacity_]);
    }
    std::memcpy(buffer_.get(), text.data(), text.size());
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer_.get(), text.size(), capacity_);
  }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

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

// The library's two decoders, as both the timed benchmarks and the count
// mode run them: the envelope alone, and the envelope and its record.
void qor_envelope(const std::string& text) {
  auto e = qor::json::from_text<qor::Envelope>(text);
  if (!e) fail("qor envelope does not decode");
  benchmark::DoNotOptimize(e);
}

template <class Record>
void qor_envelope_record(const std::string& text) {
  auto e = qor::json::from_text<qor::Envelope>(text);
  if (!e) fail("qor envelope does not decode");
  Decoded<Record> out{e->protocol_version, std::move(e->kind), {}};
  auto r = qor::json::from_value<Record>(std::move(e->payload));
  if (!r) fail("qor record does not decode");
  out.payload = std::move(*r);
  benchmark::DoNotOptimize(out);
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
    run(s, c, [](const std::string& text, std::size_t) { qor_envelope(text); });
  });
  benchmark::RegisterBenchmark((prefix + "qor_envelope_record").c_str(), [&c](benchmark::State& s) {
    run(s, c, [](const std::string& text, std::size_t) { qor_envelope_record<Record>(text); });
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

  // RapidJSON as its best user runs it (fair_rapidjson.hpp): pools reused,
  // the body copied into a reused buffer inside the timed region and parsed in
  // place, UTF-8 validated.
  const auto register_fair = [&prefix, &c](const char* name, auto extract) {
    benchmark::RegisterBenchmark((prefix + name).c_str(), [&c, extract](benchmark::State& s) {
      FairRapidJson rj;
      run(s, c, [&](const std::string& text, std::size_t) {
        auto& d = rj.parse_copy(text);
        if (d.HasParseError()) fail("rapidjson parse error");
        auto out = extract(d);
        benchmark::DoNotOptimize(out);
      });
    });
  };
  register_fair("rapidjson_fair_envelope", [](const auto& d) { return rj::envelope(d); });
  register_fair("rapidjson_fair_record", [](const auto& d) { return rj::decode<Record>(d); });

  // simdjson reads from padded buffers, made once here and not timed (the
  // `_copy_` decoders below time the copy); its parser is reused, as it is
  // meant to be.
  auto padded = std::make_shared<std::vector<simdjson::padded_string>>();
  for (const auto& t : c.texts) padded->emplace_back(t);
  benchmark::RegisterBenchmark((prefix + "simdjson_ondemand_record").c_str(),
                               [&c, padded](benchmark::State& s) {
                                 simdjson::ondemand::parser parser;
                                 run(s, c, [&](const std::string&, std::size_t i) {
                                   auto out = od::decode<Record>(parser, (*padded)[i]);
                                   benchmark::DoNotOptimize(out);
                                 });
                               });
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
  // The same with each text copied into a reused padded buffer inside the
  // timed region (PaddedCopy), as our side and fair RapidJSON pay for theirs.
  benchmark::RegisterBenchmark((prefix + "simdjson_copy_parse").c_str(), [&c](benchmark::State& s) {
    simdjson::dom::parser parser;
    PaddedCopy copy;
    run(s, c, [&](const std::string& text, std::size_t) {
      auto d = parser.parse(copy.load(text));
      if (d.error()) fail("simdjson parse error");
      benchmark::DoNotOptimize(d);
    });
  });
  benchmark::RegisterBenchmark(
      (prefix + "simdjson_copy_record").c_str(), [&c](benchmark::State& s) {
        simdjson::dom::parser parser;
        PaddedCopy copy;
        run(s, c, [&](const std::string& text, std::size_t) {
          auto out = sj::decode<Record>(parser.parse(copy.load(text)).value());
          benchmark::DoNotOptimize(out);
        });
      });
  benchmark::RegisterBenchmark((prefix + "simdjson_ondemand_copy_record").c_str(),
                               [&c](benchmark::State& s) {
                                 simdjson::ondemand::parser parser;
                                 PaddedCopy copy;
                                 run(s, c, [&](const std::string& text, std::size_t) {
                                   auto out = od::decode<Record>(parser, copy.load(text));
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

// ---- Instruction counts --------------------------------------------------------

// One decoder of the count mode: decodes text i of its corpus, as the
// benchmark of the same name does (its state made once, outside the count).
using OneDocument = std::function<void(std::size_t)>;

template <class Record>
OneDocument count_decoder(const std::string& name, const Corpus& c) {
  if (name == "qor_envelope") {
    return [&c](std::size_t i) { qor_envelope(c.texts[i]); };
  }
  if (name == "qor_envelope_record") {
    return [&c](std::size_t i) { qor_envelope_record<Record>(c.texts[i]); };
  }
  if (name == "rapidjson_fair_envelope" || name == "rapidjson_fair_record") {
    auto rj = std::make_shared<FairRapidJson>();
    const bool record = name == "rapidjson_fair_record";
    return [&c, rj, record](std::size_t i) {
      auto& d = rj->parse_copy(c.texts[i]);
      if (d.HasParseError()) fail("rapidjson parse error");
      if (record) {
        auto out = rj::decode<Record>(d);
        benchmark::DoNotOptimize(out);
      } else {
        auto out = rj::envelope(d);
        benchmark::DoNotOptimize(out);
      }
    };
  }
  if (name == "rapidjson_record") {
    return [&c](std::size_t i) {
      rapidjson::Document d;
      d.Parse(c.texts[i].data(), c.texts[i].size());
      if (d.HasParseError()) fail("rapidjson parse error");
      auto out = rj::decode<Record>(d);
      benchmark::DoNotOptimize(out);
    };
  }
  auto padded = std::make_shared<std::vector<simdjson::padded_string>>();
  for (const auto& t : c.texts) padded->emplace_back(t);
  if (name == "simdjson_record") {
    auto parser = std::make_shared<simdjson::dom::parser>();
    return [parser, padded](std::size_t i) {
      auto out = sj::decode<Record>(parser->parse((*padded)[i]).value());
      benchmark::DoNotOptimize(out);
    };
  }
  if (name == "simdjson_ondemand_record") {
    auto parser = std::make_shared<simdjson::ondemand::parser>();
    return [parser, padded](std::size_t i) {
      auto out = od::decode<Record>(*parser, (*padded)[i]);
      benchmark::DoNotOptimize(out);
    };
  }
  if (name == "simdjson_copy_record") {
    auto parser = std::make_shared<simdjson::dom::parser>();
    auto copy = std::make_shared<PaddedCopy>();
    return [&c, parser, copy](std::size_t i) {
      auto out = sj::decode<Record>(parser->parse(copy->load(c.texts[i])).value());
      benchmark::DoNotOptimize(out);
    };
  }
  if (name == "simdjson_ondemand_copy_record") {
    auto parser = std::make_shared<simdjson::ondemand::parser>();
    auto copy = std::make_shared<PaddedCopy>();
    return [&c, parser, copy](std::size_t i) {
      auto out = od::decode<Record>(*parser, copy->load(c.texts[i]));
      benchmark::DoNotOptimize(out);
    };
  }
  if (name == "nlohmann_record") {
    return [&c](std::size_t i) {
      auto out = nl::decode<Record>(nlohmann::json::parse(c.texts[i]));
      benchmark::DoNotOptimize(out);
    };
  }
  fail("no decoder named " + name);
}

constexpr const char* kCountDecoders[] = {
    "qor_envelope",          "qor_envelope_record",      "rapidjson_fair_envelope",
    "rapidjson_fair_record", "rapidjson_record",         "simdjson_record",
    "simdjson_copy_record",  "simdjson_ondemand_record", "simdjson_ondemand_copy_record",
    "nlohmann_record"};

// Documents per count: every text of the corpus twice.
std::size_t count_documents(char which) { return 2 * corpus(which).texts.size(); }

// callgrind_total: the instructions counted in a callgrind output file, or
// -1 when it has none.
double callgrind_total(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  double total = -1;
  while (std::getline(in, line)) {
    for (const char* key : {"summary: ", "totals: "}) {
      if (line.rfind(key, 0) == 0) {
        total = std::max(total, std::strtod(line.c_str() + std::strlen(key), nullptr));
      }
    }
  }
  return total;
}

// find_valgrind: valgrind's path by PATH, or empty.
std::string find_valgrind() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const std::string candidate = std::string(rest.substr(0, colon)) + "/valgrind";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  return {};
}

}  // namespace

int count_main(const char* decoder, const char* which_text, const char* n_text) {
  const char which = which_text[0];
  if (which != 'a' && which != 'b' && which != 'c') fail("no corpus " + std::string(which_text));
  const Corpus& c = corpus(which);
  const OneDocument one = which == 'a'   ? count_decoder<qor::OutputEvent>(decoder, c)
                          : which == 'b' ? count_decoder<qor::NetStreamsReply>(decoder, c)
                                         : count_decoder<qor::NetStreamData>(decoder, c);
  const std::size_t n = std::strtoull(n_text, nullptr, 10);
  // One pass first, uncounted: the per-thread scratch space, the pools and
  // the parsers' buffers reach their steady size, as in a long-running reader.
  for (std::size_t i = 0; i < c.texts.size(); ++i) one(i);
  CALLGRIND_START_INSTRUMENTATION;
  for (std::size_t i = 0; i < n; ++i) one(i % c.texts.size());
  CALLGRIND_STOP_INSTRUMENTATION;
  return 0;
}

void count_instructions() {
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) fail("cannot find the binary");
  exe[len] = '\0';
  const std::string valgrind = find_valgrind();
  if (valgrind.empty()) {
    std::fprintf(stderr, "qor_bench: valgrind is not on the path; no instruction counts\n");
    return;
  }
  for (const char which : {'a', 'b'}) {
    const std::string n = std::to_string(count_documents(which));
    const std::string corpus_text(1, which);
    for (const char* decoder : kCountDecoders) {
      const std::string out = "/tmp/qor_bench_callgrind." + std::to_string(::getpid()) + "." +
                              corpus_text + "." + decoder;
      const std::string out_arg = "--callgrind-out-file=" + out;
      std::vector<std::string> args = {"valgrind",
                                       "--tool=callgrind",
                                       "--instr-atstart=no",
                                       out_arg,
                                       exe,
                                       "--count",
                                       decoder,
                                       corpus_text,
                                       n};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Everything exec needs is made before the fork: the child of a process
      // that has run threads may only make async-signal-safe calls until it
      // execs. Valgrind's own report is not wanted among the tables.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd < 0) fail("cannot open /dev/null");
      const pid_t child = ::fork();
      if (child < 0) fail("fork failed");
      if (child == 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execv(valgrind.c_str(), argv.data());
        ::_exit(127);
      }
      ::close(null_fd);
      int status = 0;
      ::waitpid(child, &status, 0);
      const double total = callgrind_total(out);
      std::remove(out.c_str());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || total < 0) {
        std::fprintf(stderr, "qor_bench: no instruction count for %s on (%c)\n", decoder, which);
        continue;
      }
      note_samples(std::string("instr/") + which + "/" + decoder,
                   {total / static_cast<double>(count_documents(which))});
    }
  }
}

void register_json_benchmarks() {
  register_corpus<qor::OutputEvent>('a');
  register_corpus<qor::NetStreamsReply>('b');
  register_corpus<qor::NetStreamData>('c');
}

}  // namespace qor_bench
