#include "core/cpu286.h"

namespace quarnix::core {

void CPU286::Step() {}

}  // namespace quarnix::core
