// Placeholder: replaced by the configuration implementation.
#include "config/config.hpp"
