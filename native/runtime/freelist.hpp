// Reuse of the memory of short-lived objects: coroutine objects and their C++
// frames are made and dropped once per call, so their memory is kept for the
// next call instead of going back to the allocator.
// Everything here runs with the GIL held, in the one interpreter that loads
// our modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace nivra {

// Objects of one GC-tracked static type, without a finaliser of their own
// having run. An object handed back must be untracked and finished; take()
// returns it re-initialised (refcount 1, untracked), as PyObject_GC_New would.
template <class T, int Capacity = 64>
class ObjectFreelist {
 public:
  T* take(PyTypeObject* type) noexcept {
    if (count_ == 0) return PyObject_GC_New(T, type);
    T* object = items_[--count_];
    PyObject_Init(reinterpret_cast<PyObject*>(object), type);
    return object;
  }
  void give(T* object) noexcept {
    // An object that went through its finaliser keeps that mark in its GC
    // header, which only a fresh allocation clears: such objects are freed.
    if (count_ < Capacity && !PyObject_GC_IsFinalized(reinterpret_cast<PyObject*>(object))) {
      items_[count_++] = object;
    } else {
      PyObject_GC_Del(object);
    }
  }

 private:
  T* items_[Capacity];
  int count_ = 0;
};

// Raw blocks of a fixed size, for coroutine frames.
class BlockFreelist {
 public:
  static constexpr std::size_t kBlockSize = 512;

  void* take(std::size_t size) noexcept {
    if (size > kBlockSize) return PyMem_Malloc(size);
    if (count_ > 0) return items_[--count_];
    return PyMem_Malloc(kBlockSize);
  }
  void give(void* block, std::size_t size) noexcept {
    if (size <= kBlockSize && count_ < kCapacity) {
      items_[count_++] = block;
    } else {
      PyMem_Free(block);
    }
  }

 private:
  static constexpr int kCapacity = 64;
  void* items_[kCapacity];
  int count_ = 0;
};

}  // namespace nivra
