#include "records/json.h"

namespace drovik {
namespace {

template <class To, class From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::detail::value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(convert<To>(item));
      return out;
    }
    case nlohmann::detail::value_t::null:
      return nullptr;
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
    case nlohmann::detail::value_t::binary:
    case nlohmann::detail::value_t::discarded:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }
Json to_sorted(const OrderedJson& value) { return convert<Json>(value); }

}  // namespace drovik
