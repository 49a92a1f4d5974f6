/*
 * Parses text into the sorted Json flavour after a pre-scan of its nesting depth, and copies
 * values between the sorted and ordered flavours. convert builds each copy top-down. scalar makes
 * each node's scalar value or an empty container, and an explicit frame stack then fills in the
 * children.
 */
#include "records/json.h"

#include <string>
#include <vector>

namespace drovik {
namespace {

template <class To, class From>
To scalar(const From& value) {
  // Containers come out empty here and are filled by convert. Null, binary and discarded values
  // all become null.
  switch (value.type()) {
    case nlohmann::detail::value_t::string:
      return value.template get<std::string>();
    case nlohmann::detail::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::detail::value_t::number_integer:
      return value.template get<std::int64_t>();
    case nlohmann::detail::value_t::number_unsigned:
      return value.template get<std::uint64_t>();
    case nlohmann::detail::value_t::number_float:
      return value.template get<double>();
    case nlohmann::detail::value_t::object:
      return To::object();
    case nlohmann::detail::value_t::array:
      return To::array();
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::binary:
    case nlohmann::detail::value_t::discarded:
      return nullptr;
  }
  // Reached only for a type outside the cases listed above.
  return nullptr;
}

// Walks the value with its own stack rather than the thread's, so the depth of
// a value costs heap, never a stack overflow.
template <class To, class From>
To convert(const From& value) {
  To out = scalar<To>(value);
  if (!value.is_structured()) return out;

  struct Frame {
    const From* source;
    To* target;
    typename From::const_iterator next;
  };
  std::vector<Frame> stack;
  stack.push_back({&value, &out, value.cbegin()});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.source->cend()) {
      stack.pop_back();
      continue;
    }
    const From& item = *frame.next;
    To* slot = nullptr;
    // An object child is stored under its key and an array child is appended. slot then points at
    // the new child, so a structured item's own frame fills it in place.
    if (frame.source->is_object()) {
      slot = &(*frame.target)[frame.next.key()];
      *slot = scalar<To>(item);
    } else {
      frame.target->push_back(scalar<To>(item));
      slot = &frame.target->back();
    }
    // frame refers into the stack vector, which the push below may reallocate, so its iterator is
    // advanced first.
    ++frame.next;
    // Only the newest container grows while it is on top, so the targets of
    // the frames below stay where they are.
    if (item.is_structured()) stack.push_back({&item, slot, item.cbegin()});
  }
  return out;
}

}  // namespace

// Example: {"a":[1,"]"]} gives 2, because the "]" inside a string is skipped. An escaped quote, as
// in "\"", does not end the string.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Returning as soon as the limit is passed bounds the scan, and the result is then limit
          // + 1.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // Unmatched closers never take the depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<Json> parse_json(std::string_view text) {
  // A depth of exactly kMaxJsonDepth is accepted; one more is refused without parsing.
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return fail("parse error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    std::string message = error.what();
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (message.starts_with("[json.exception.")) {
      auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return fail(message);
  }
}

Json parse_json_or_discarded(std::string_view text) {
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return Json(Json::value_t::discarded);
  // With exceptions turned off, the library returns a discarded value on a parse error instead of
  // throwing.
  return Json::parse(text, nullptr, false);
}

OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }
Json to_sorted(const OrderedJson& value) { return convert<Json>(value); }

}  // namespace drovik
