// Table rows for the message catalogue tests: a payload's JSON text and what
// reading it as R must give, the record or the exact error text.
//
// The text is parsed into a json::Value first, as a frame's payload is, so
// a key repeated in the text reaches the record once with its last value.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/json/reader.hpp"
#include "qor/json/record.hpp"

namespace qor::msg_test {

struct Fails {
  std::string_view text;  // the whole error text: no position for a value
};

template <class R>
struct Row {
  std::string_view json;
  std::variant<R, Fails> want;
};

// describe: the record as compact JSON, for failure output; a record with
// a reader of its own has no table to write it by.
template <class R>
std::string describe(const R& record) {
  if constexpr (requires { json::Record<R>::fields; }) {
    std::string out;
    if (json::to_text(record, out)) return out;
    return "(not encodable)";
  } else {
    return "(record without a field table)";
  }
}

template <class R>
void expect_rows(const std::vector<Row<R>>& rows) {
  for (const Row<R>& row : rows) {
    SCOPED_TRACE(std::string(row.json));
    auto payload = json::parse(row.json);
    ASSERT_TRUE(payload.has_value()) << payload.error().text();
    auto got = json::from_value<R>(std::move(*payload));
    if (const auto* fails = std::get_if<Fails>(&row.want)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), fails->text);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(*got == std::get<R>(row.want))
          << "got " << describe(*got) << ", want " << describe(std::get<R>(row.want));
    }
  }
}

}  // namespace qor::msg_test
