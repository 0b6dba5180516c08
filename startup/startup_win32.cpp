// The start-up on Windows: nothing to prepare (see startup.h).
#include "startup.h"

namespace startup {

bool prepare_standard_streams() {
    return true;
}

}  // namespace startup
