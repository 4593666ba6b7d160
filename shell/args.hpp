// Decoding of command arguments from the call's JSON object. Errors name the
// command and the key, and are meant to reach the page unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "shell/invoke.hpp"

namespace tw::shell {

namespace detail {

// The message names the key and the command, e.g. key "x", command "foo", why "expected a string"
// gives "invalid args `x` for command `foo`: expected a string".
inline Error arg_error(const Invoke& call, std::string_view key, std::string_view why) {
  return err("invalid args `" + std::string(key) + "` for command `" + call.command + "`: " +
             std::string(why));
}

// The branch is chosen at compile time from T, and each branch checks the JSON kind before get<>,
// so a value of the wrong kind becomes an argument error rather than an exception from the JSON
// library.
template <class T>
Result<T> convert(const Invoke& call, std::string_view key, const Json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return arg_error(call, key, "expected a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return arg_error(call, key, "expected an integer");
    // An unsigned JSON value is only checked against T's maximum, while a signed one must also not
    // be negative: for std::uint8_t, 300 and -1 are both "integer out of range".
    if constexpr (std::is_unsigned_v<T>) {
      if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) return arg_error(call, key, "integer out of range");
        return static_cast<T>(n);
      }
      auto n = v.get<std::int64_t>();
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
        return arg_error(call, key, "integer out of range");
      return static_cast<T>(n);
    } else {
      // A value stored as unsigned above T's maximum is refused before get<std::int64_t>, so that
      // a value such as 2^63 cannot wrap to a negative int64 and slip past the range test below;
      // e.g. 3000000000 for std::int32_t is refused here.
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return arg_error(call, key, "integer out of range");
      auto n = v.get<std::int64_t>();
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return arg_error(call, key, "integer out of range");
      return static_cast<T>(n);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // is_number also accepts integer JSON values, so 3 decodes as 3.0.
    if (!v.is_number()) return arg_error(call, key, "expected a number");
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return arg_error(call, key, "expected a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return json::copy(v);  // a page's value may be nested thousands deep
  } else if constexpr (std::is_same_v<T, Channel>) {
    // The page API sends a Channel as {"__channel__": id}.
    if (!v.is_object() || !v.contains("__channel__")) return arg_error(call, key, "expected a Channel");
    // The id goes through the std::uint32_t rules above, so a negative or too large id is refused
    // and the error names the argument's key, not "__channel__".
    auto id = convert<std::uint32_t>(call, key, v["__channel__"]);
    if (!id) return std::move(id).take_error();
    // The Channel is bound to the call's channel_sink, so data sent on it goes back through the
    // call that brought it.
    return Channel(*id, call.channel_sink);
  } else {
    // The condition depends on T, so the assertion fires only when convert is instantiated with a
    // type that no branch above handles.
    static_assert(sizeof(T) == 0, "no decoder for this argument type");
  }
}

}  // namespace detail

// A required argument: absent (or null) is an error.
template <class T>
Result<T> arg(const Invoke& call, std::string_view key) {
  // Arguments that are not an object (an array, null) make every key an error.
  if (!call.args.is_object()) return detail::arg_error(call, key, "arguments must be a JSON object");
  auto it = call.args.find(std::string(key));
  // A null value counts as absent, so {"k": null} is missing for a required argument.
  if (it == call.args.end() || it->is_null())
    return detail::arg_error(call, key, "command " + call.command + " missing required key " + std::string(key));
  return detail::convert<T>(call, key, *it);
}

// An optional argument: absent or null decodes as none.
template <class T>
Result<std::optional<T>> optional_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return detail::arg_error(call, key, "arguments must be a JSON object");
  auto it = call.args.find(std::string(key));
  // Absent and null both give an empty optional, but a present value of the wrong kind is still an
  // error.
  if (it == call.args.end() || it->is_null()) return std::optional<T>{};
  auto r = detail::convert<T>(call, key, *it);
  if (!r) return std::move(r).take_error();
  return std::optional<T>(std::move(*r));
}

}  // namespace tw::shell
