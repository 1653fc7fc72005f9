// The registers behind frame_check.hpp; compiled only into checking builds.
#include "runtime/frame_check.hpp"

#ifdef NIVRA_FRAME_CHECK

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace nivra::frame_check {

namespace {

// Never destroyed: handles may die during interpreter shutdown, after static
// destructors would have run.
std::set<PyObject* const*>& fields() {
  static auto* registered = new std::set<PyObject* const*>();
  return *registered;
}

// Keyed by start address and ordered, so at_suspension can find the frame containing any address.
// Never destroyed, for the same reason as fields().
std::map<const char*, std::size_t>& frames() {
  static auto* registered = new std::map<const char*, std::size_t>();
  return *registered;
}

// Inserting into a set or map can throw, and these hooks are noexcept. Any exception therefore
// stops the process with a message.
template <class Action>
void or_abort(Action&& action) noexcept {
  try {
    action();
  } catch (...) {
    std::fputs("nivra frame check: out of memory\n", stderr);
    std::abort();
  }
}

}  // namespace

void field_born(PyObject* const* field) noexcept { or_abort([&] { fields().insert(field); }); }
void field_died(PyObject* const* field) noexcept { fields().erase(field); }

void frame_allocated(const void* frame, std::size_t size) noexcept {
  or_abort([&] { frames()[static_cast<const char*>(frame)] = size; });
}
void frame_freed(const void* frame) noexcept { frames().erase(static_cast<const char*>(frame)); }

void at_suspension(const void* promise, std::size_t promise_size, PyObject* qualname) noexcept {
  const char* inside = static_cast<const char*>(promise);
  // upper_bound gives the first frame starting after the promise, so the frame before it is the
  // only one that can contain it; if there is none, the promise is in no registered frame.
  auto frame = frames().upper_bound(inside);
  if (frame == frames().begin()) return;
  --frame;
  const char* begin = frame->first;
  const char* end = begin + frame->second;
  // The promise lies past the end of the nearest frame below it, so it belongs to no registered
  // frame and there is nothing to check.
  if (inside >= end) return;
  const char* exempt_begin = inside;
  const char* exempt_end = inside + promise_size;
  // Fields are ordered by address, so the walk starts at the frame's first byte and stops at the
  // first field at or past its end. For a 512-byte frame, a field 40 bytes in is visited and
  // reported as offset 40.
  for (auto it = fields().lower_bound(reinterpret_cast<PyObject* const*>(begin));
       it != fields().end() && reinterpret_cast<const char*>(*it) < end; ++it) {
    const char* at = reinterpret_cast<const char*>(*it);
    if (at >= exempt_begin && at < exempt_end) continue;
    // A field that is NULL holds no reference.
    if (**it == nullptr) continue;
    PyObject* held = **it;
    std::fprintf(stderr,
                 "nivra frame check: coroutine '%s' suspends while its C++ frame holds a "
                 "reference to a '%s' object (offset %td in the frame)\n",
                 qualname != nullptr ? PyUnicode_AsUTF8(qualname) : "?", Py_TYPE(held)->tp_name,
                 at - begin);
    // Py_FatalError does not return, so only the first field found holding a reference is
    // reported.
    Py_FatalError("native coroutine frame owns a reference across a suspension");
  }
}

}  // namespace nivra::frame_check

#endif
