// The wire's constants, as the Python side has them in nivra/wire.py (a test
// compiles this header against that module's values, so the two stay equal).
#pragma once

#include <string_view>

// A macro as well, so that docstrings can spell the number out.
#define NIVRA_DEFAULT_PORT 7036
#define NIVRA_STRINGIFY_(x) #x
#define NIVRA_STRINGIFY(x) NIVRA_STRINGIFY_(x)

namespace nivra::wire {

inline constexpr int kDefaultPort = NIVRA_DEFAULT_PORT;

// Status words: the first field of every reply.
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kClientError = "client_error";

// The failure words; each carries one field, the message.
inline constexpr std::string_view kFailures[] = {kError, kFail, kClientError};

// Only a reply of exactly kOk alone accepts a password.
inline constexpr std::string_view kPasswordAccepted = kOk;

}  // namespace nivra::wire
