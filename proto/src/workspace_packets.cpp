#include "proto/helper_workspace.hpp"
