#pragma once
// The media manager's whole run: start-up, serving until Ctrl-C or the server's end, and shutdown.

#include "frontend/send_budget.hpp"

namespace mediahold::app {

// Returns the process's exit status.
int run_media_manager(const SendLimits& client_limits);

}  // namespace mediahold::app
