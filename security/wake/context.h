// The wake calls are bounded by the system's call context.
#pragma once

#include "security/call_context.h"

namespace security::wake {

using Context = security::CallContext;

}  // namespace security::wake
