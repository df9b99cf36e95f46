#include "recovery/recovery_states.hpp"
