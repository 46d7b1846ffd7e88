// The consumer: what a user of the library writes first. It connects to a
// name nobody listens on (which must fail at once with NotFound) and sends
// one Envelope through the frame codec over memory and back. Exits 0 when
// the library behaves, 1 otherwise.
#include <qor/brain.hpp>
#include <qor/codec.hpp>
#include <qor/frame.hpp>
#include <qor/io_error.hpp>
#include <qor/json/reader.hpp>
#include <qor/json/writer.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

// Bytes: an in-memory byte stream for the codec. Writes append, reads take
// from the front.
struct Bytes {
  std::vector<std::uint8_t> data;
  std::size_t read_at = 0;

  qor::Result<std::size_t> write(std::span<const std::uint8_t> b) {
    data.insert(data.end(), b.begin(), b.end());
    return b.size();
  }
  qor::Result<void> flush() { return {}; }
  qor::Result<std::size_t> read(std::span<std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), data.size() - read_at);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(read_at), n, b.begin());
    read_at += n;
    return n;
  }
};

int fail(const std::string& what) {
  std::cerr << "qor_consumer: " << what << "\n";
  return 1;
}

}  // namespace

int main() {
  // Abstract socket names are per machine: the process id keeps two runs apart.
  const std::string name = "qor-consumer-nobody-" + std::to_string(::getpid());
  auto brain = qor::BrainClient::connect_pump(name, 0, std::chrono::milliseconds(200));
  if (brain) return fail("connected to " + name + ", where nobody listens");
  std::cout << "connect_pump(" << name << "): " << brain.error().debug_text() << "\n";
  if (brain.error().kind() != qor::IoErrorKind::NotFound)
    return fail("expected NotFound, got " + brain.error().debug_text());

  auto payload = qor::json::parse(R"({"conn_id":7,"data":"aGVsbG8=","seq":1})");
  if (!payload) return fail("parse: " + payload.error().text());
  const auto sent = qor::Envelope::make("net-stream-data", *payload);

  Bytes stream;
  if (auto w = qor::codec::write_frame(stream, sent); !w)
    return fail("write_frame: " + w.error().debug_text());
  auto got = qor::codec::read_frame(stream);
  if (!got) return fail("read_frame: " + got.error().debug_text());
  if (got->protocol_version != sent.protocol_version || got->kind != sent.kind ||
      got->payload != sent.payload || stream.read_at != stream.data.size())
    return fail("the frame read back differs from the frame written");
  std::cout << "round trip: " << stream.data.size() << " bytes, " << got->kind << " "
            << qor::json::to_string(got->payload) << "\n";
  return 0;
}
