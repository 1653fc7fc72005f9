// The functions of class ConnectionPool, in the order the class namespace lists them.
#pragma once

#include <span>

#include "asyncio/connection.hpp"

namespace nivra::connection {

std::span<const MethodEntry> pool_methods();

}  // namespace nivra::connection
