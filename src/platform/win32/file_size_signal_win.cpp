#include "platform/file_size_signal.h"

namespace corvid {

// Windows has no file-size signal: a write that cannot be completed simply fails.
void keepServingPastFileSizeLimit() {}

}  // namespace corvid
