// Bytes across the boundary: a caller's bytes-like object read in place,
// bytes objects made from the library's, and the GIL handed over while
// bytes are read, expanded or parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "binding.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat::python {

// A contiguous read-only view of a bytes-like object, held while this
// lives: the exporter cannot resize or free it meanwhile, so the bytes may
// be read with the GIL released.
class BytesLike {
 public:
  explicit BytesLike(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  explicit BytesLike(const py::handle& object) : BytesLike(object.ptr()) {}
  BytesLike(BytesLike&& other) noexcept : view_(other.view_) { other.view_ = Py_buffer{}; }
  BytesLike(const BytesLike&) = delete;
  BytesLike& operator=(const BytesLike&) = delete;
  BytesLike& operator=(BytesLike&&) = delete;
  ~BytesLike() { PyBuffer_Release(&view_); }

  [[nodiscard]] std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

template <class Buffer>
py::bytes to_bytes(const Buffer& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A new bytes object of `size` bytes, not yet filled, and its bytes: only
// the caller holds it, so they may be filled without the GIL.
inline std::pair<py::object, std::span<std::uint8_t>> new_bytes(std::size_t size) {
  auto bytes = py::reinterpret_steal<py::object>(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) throw py::error_already_set();
  return {bytes, {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())), size}};
}

// `bytes`, made by new_bytes and still held by the caller alone, cut to its
// first `size` bytes (in place where the allocator can).
inline py::object shrunk(py::object bytes, std::size_t size) {
  PyObject* object = bytes.release().ptr();
  if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Runs `work` with the GIL released and returns its result.
template <class Work>
auto without_gil(Work&& work) {
  py::gil_scoped_release release;
  return work();
}

// Work on fewer bytes keeps the GIL: handing it over and taking it back
// costs more than a small read lets other threads do meanwhile, and the
// per-call cost is what a loop over many small files pays. Measured on
// fetches from the page cache, the hand-off took about 0.2 us: a fifth of
// a fetch below 1 KB, a tenth of one of 4 to 16 KB, and under a twentieth
// from 16 KB up, where a fetch takes 5 us and more.
inline constexpr std::size_t kGilFreeFrom = 16 * 1024;

template <class Work>
auto without_gil_from(std::size_t bytes, Work&& work) {
  if (bytes < kGilFreeFrom) return work();
  return without_gil(std::forward<Work>(work));
}

// A compressed file's expansion as a new bytes object, written straight into
// it: made with the room the decoder asks for, then cut to what the
// expansion filled, so the expanded bytes are never copied. `stored` must
// stay put while the GIL is released.
inline py::object expanded(std::span<const std::uint8_t> stored) {
  auto [bytes, out] = new_bytes(decompress_lrs_capacity(stored));
  const std::size_t size =
      without_gil_from(out.size(), [&] { return decompress_lrs_into(stored, out); });
  return shrunk(std::move(bytes), size);
}

}  // namespace quellmoor_dat::python
