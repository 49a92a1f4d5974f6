#pragma once
// Two JSON flavours: `Json` keeps object keys in ascending byte order (stored and
// passed-through values), `OrderedJson` keeps insertion order (fixed-shape replies).
#include <nlohmann/json.hpp>

namespace drovik {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Copies a sorted value into an ordered one; keys come out in byte order.
OrderedJson to_ordered(const Json& value);
// The reverse, used when a reply is stored or compared as a generic value.
Json to_sorted(const OrderedJson& value);

}  // namespace drovik
