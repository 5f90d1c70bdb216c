#pragma once

// The server's metrics in Prometheus' text exposition format, version 0.0.4: the line's
// counters, the port's state and the drives' mounts. Pure; made on the session's thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/session/drive_control.h"
#include "core/session/line_counters.h"
#include "frontend/control_page/api_replies.h"

namespace corvid::control {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every family has its "# HELP" and "# TYPE" lines before its samples; counters end in
// "_total"; kinds are labels (reason="bad_checksum"), drives are labels, tracks never are.
std::string metricsText(const LineCounters& counters, const std::vector<DriveState>& drives,
                        const LinkState& link);

// The metrics of what `control` serves, or 404 where nothing counts the line.
Reply metricsReply(const DriveControl& control);

// A label's value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace corvid::control
