#pragma once
// The name of the user the process runs as.

#include <string>

namespace holdkit::platform {

// The account name of the effective user exactly as the system reports it, or "Unknown" when there is
// none or it is not valid UTF-8.
std::string current_user_name();

}  // namespace holdkit::platform
