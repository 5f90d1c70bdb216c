#pragma once

#include "core/session/session_dispatch.h"

namespace corvid {

// Work posted to the application's event loop, where the serving session runs. Needs a
// QCoreApplication (or QApplication) to exist.
SessionDispatch qtSessionDispatch();

}  // namespace corvid
