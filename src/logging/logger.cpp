// Placeholder: replaced by the log implementation.
#include "logging/logger.hpp"
