#pragma once

// The drive service protocol in one include.
#include "protocol/drive_server.h"
#include "protocol/packet.h"
#include "protocol/poller.h"
#include "protocol/service_events.h"
#include "protocol/transfers.h"
#include "serial/serial_port.h"
