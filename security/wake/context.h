// The wake calls are bounded by the system's call context.
#pragma once

#include "security/context.h"

namespace security::wake {

using Context = security::Context;

}  // namespace security::wake
