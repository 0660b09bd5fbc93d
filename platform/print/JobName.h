// The names a job carries into the print system (its title and its requesting user): the sender
// chooses them, the scheduler refuses a name with control characters or longer than its limit,
// and both end up in its logs and listings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The scheduler's limit for a name, in bytes.
constexpr std::size_t kMaxJobNameBytes = 255;
// The owner of a job whose sender named a user of whom nothing is left.
constexpr const char* kAnonymousJobUser = "anonymous";

// `name` as the print system takes it: valid UTF-8 (invalid sequences become U+FFFD) without
// control characters (C0, DEL, C1), cut to kMaxJobNameBytes between two characters.
std::string CleanJobName(std::string_view name);

}  // namespace platform
