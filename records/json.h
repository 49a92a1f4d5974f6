#pragma once
// Two JSON flavours: `Json` keeps object keys in ascending byte order (stored and
// passed-through values), `OrderedJson` keeps insertion order (fixed-shape replies).
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/result.h"

namespace drovik {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Copying, comparing and printing a value recurse once per level of nesting, so
// nothing read from outside may nest deeper than this. Real documents use a
// handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON value (trailing text is an error); the error is the parser's
// own message without the library's bracketed prefix. A value nested deeper than
// kMaxJsonDepth is refused like a malformed one, before the parser builds it.
Result<Json> parse_json(std::string_view text);
// The same for places that treat every failure alike: a discarded value on error.
Json parse_json_or_discarded(std::string_view text);

// The deepest nesting of arrays and objects in `text`, counting only brackets
// outside strings; stops counting once `limit` is passed. Meant for text about to
// be parsed: for malformed text the figure may be off, but the parser refuses it.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Copies a sorted value into an ordered one; keys come out in byte order.
OrderedJson to_ordered(const Json& value);
// The reverse, used when a reply is stored or compared as a generic value.
Json to_sorted(const OrderedJson& value);

}  // namespace drovik
