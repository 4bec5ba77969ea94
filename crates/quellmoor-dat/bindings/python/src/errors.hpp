// The library's errors as the exceptions of quellmoor_dat._errors: a
// DatError's kind picks the class, and a failure the system reported is
// also the OSError of its errno, with the archive's path as its filename.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "binding.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/parse_error.hpp"

namespace quellmoor_dat::python {

// Raises the exception quellmoor_dat._errors makes for the kind.
// `filename` is the archive's path, for an OSError's filename.
[[noreturn]] void raise(std::string_view kind, const std::string& message,
                        py::object id = py::none(), int os_code = 0,
                        py::object filename = py::none());
[[noreturn]] void raise(const DatError& e, py::object filename = py::none());
[[noreturn]] void raise(const ParseError& e);

// Raises the OSError of a write the tool's platform layer refused
// (FileExistsError for a name that exists); `text` names the file.
[[noreturn]] void raise_write_error(const std::string& text, const std::string& cause);

template <class T, class E, class... Context>
T value_or_raise(std::expected<T, E>&& result, const Context&... context) {
  if (!result) raise(result.error(), context...);
  return std::move(*result);
}

template <class E, class... Context>
void value_or_raise(std::expected<void, E>&& result, const Context&... context) {
  if (!result) raise(result.error(), context...);
}

}  // namespace quellmoor_dat::python
