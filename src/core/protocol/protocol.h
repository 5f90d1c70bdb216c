#pragma once

// The drive service protocol in one include.
#include "core/protocol/drive_server.h"
#include "core/protocol/packet.h"
#include "core/protocol/poller.h"
#include "core/protocol/serial_port.h"
#include "core/protocol/service_events.h"
#include "core/protocol/transfers.h"
