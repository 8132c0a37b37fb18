// The bytes of the keeper program (child_keeper.cc), embedded in the library
// when it is built.
#pragma once

#include <string_view>

namespace security {

std::string_view childKeeperImage();

}  // namespace security
