// Fuzz target: a frame body decoded as an Envelope straight from its text,
// and the same bytes read by the generic JSON reader.
//
// Properties:
//   - from_text<Envelope> succeeds: to_text gives text that decodes to an
//     equal envelope and encodes to itself again (the compact form is a fixed
//     point); json::parse accepts the same bytes, and from_value<Envelope> of
//     that value gives the same envelope (the text and value sources agree).
//   - from_text<Envelope> fails: the error has a message and a position
//     inside the text, and reads "<message> at line L column C".
//   - json::parse accepts exactly what an independent recogniser of the
//     grammar accepts (json_grammar.hpp);
//   - json::parse succeeds: write gives text that parses to an equal value
//     and writes to itself again; it fails: as for from_text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json_checks.hpp"
#include "json_grammar.hpp"
#include "qor/frame.hpp"
#include "qor/json/reader.hpp"
#include "qor/json/record.hpp"
#include "qor/json/writer.hpp"

namespace qor::fuzz {
namespace {

void check_envelope(std::string_view text) {
  auto envelope = json::from_text<Envelope>(text);
  if (!envelope) {
    require_text_error(envelope.error(), text);
    return;
  }

  std::string encoded;
  require(json::to_text(*envelope, encoded).has_value(), "an envelope encodes");
  auto again = json::from_text<Envelope>(encoded);
  require(again.has_value(), "an encoded envelope decodes",
          again ? std::string_view() : std::string_view(again.error().text()));
  require(*again == *envelope, "an encoded envelope decodes to an equal one", encoded);
  std::string reencoded;
  require(json::to_text(*again, reencoded).has_value(), "an envelope encodes");
  require(reencoded == encoded, "the compact form encodes to itself", encoded);

  auto value = json::parse(text);
  require(value.has_value(), "text that decodes as an envelope is JSON");
  auto from_value = json::from_value<Envelope>(std::move(*value));
  require(from_value.has_value(), "the value source accepts what the text source accepts",
          from_value ? std::string_view() : std::string_view(from_value.error().text()));
  require(*from_value == *envelope, "the value source decodes the same envelope", encoded);
}

void check_parse(std::string_view text) {
  auto value = json::parse(text);
  require(value.has_value() == is_json(text), "json::parse accepts exactly the JSON grammar",
          value ? std::string_view("accepted") : std::string_view(value.error().text()));
  if (!value) {
    require_text_error(value.error(), text);
    return;
  }
  const std::string written = json::to_string(*value);
  auto again = json::parse(written);
  require(again.has_value(), "written JSON parses",
          again ? std::string_view() : std::string_view(again.error().text()));
  require(*again == *value, "written JSON parses to an equal value", written);
  require(json::to_string(*again) == written, "written JSON writes to itself", written);
}

}  // namespace
}  // namespace qor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qor::fuzz::as_text(data, size);
  qor::fuzz::check_envelope(text);
  qor::fuzz::check_parse(text);
  return 0;
}
