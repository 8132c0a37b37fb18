// The pieces of web addresses that the node checks before it signs or opens
// one: the authority of an "https" URL.
#pragma once

#include <string_view>

namespace security {

// Whether the authority part of a URL (what lies between "//" and the path)
// is a host name, a bracketed IPv6 literal, or either followed by ":" and a
// decimal port. Host names hold only letters, digits, "-", "." and "_"; user
// information ("@") and an empty host are refused.
bool urlAuthorityOK(std::string_view authority);

}  // namespace security
