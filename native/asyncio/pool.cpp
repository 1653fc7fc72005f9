// class ConnectionPool: a bounded, fork-aware pool of Connection objects.
#include "asyncio/pool.hpp"

namespace nivra::connection {

std::span<const MethodEntry> pool_methods() { return {}; }

}  // namespace nivra::connection
