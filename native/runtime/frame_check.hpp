// Debug-build proof that a native coroutine body owns nothing in its C++
// frame while it is suspended (built with NIVRA_FRAME_CHECK defined).
//
// A reference held by the frame across a suspension is invisible to the
// garbage collector: a cycle through it (a stream's waiter future, its task,
// the coroutine) is never collected. Every owning handle (Object, PythonError)
// registers the address of its reference field; every frame registers its
// memory; at each suspension the frame is searched for a field that still
// holds a reference, and the process stops with the coroutine's name.
// Release builds compile all of this to nothing.
#pragma once

#include <cstddef>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::frame_check {

#ifdef NIVRA_FRAME_CHECK
inline constexpr bool kEnabled = true;
void field_born(PyObject* const* field) noexcept;
void field_died(PyObject* const* field) noexcept;
void frame_allocated(const void* frame, std::size_t size) noexcept;
void frame_freed(const void* frame) noexcept;
// Fatal when the frame holding `promise` (whose own fields, `promise` to
// `promise + promise_size`, hand values to the driver and are exempt) has a
// registered field that holds a reference.
void at_suspension(const void* promise, std::size_t promise_size, PyObject* qualname) noexcept;
#else
inline constexpr bool kEnabled = false;
inline void field_born(PyObject* const*) noexcept {}
inline void field_died(PyObject* const*) noexcept {}
inline void frame_allocated(const void*, std::size_t) noexcept {}
inline void frame_freed(const void*) noexcept {}
inline void at_suspension(const void*, std::size_t, PyObject*) noexcept {}
#endif

}  // namespace nivra::frame_check
