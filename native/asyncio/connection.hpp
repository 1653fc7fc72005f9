// The functions of class Connection, in the order the class namespace lists them.
#pragma once

#include <span>

#include "runtime/function.hpp"

namespace nivra::connection {

struct MethodEntry {
  const FunctionSpec* spec;
  bool coroutine;
  // The return annotation (new reference).
  Object (*return_annotation)();
  // A parameter annotated with the class Connection, or NULL.
  const char* connection_parameter = nullptr;
  // The default values of the trailing parameters, as a tuple; NULL for none.
  Object (*defaults)() = nullptr;
};

std::span<const MethodEntry> connection_methods();

}  // namespace nivra::connection
