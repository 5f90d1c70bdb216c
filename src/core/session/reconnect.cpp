/*
 * Keeps a lost port's retry timing: lost() starts waiting, failed() moves the next attempt a
 * second on, reopened() ends waiting.
 */
#include "core/session/reconnect.h"

namespace corvid {

void ReconnectSchedule::lost(Time now) {
    isWaiting = true;
    nextAttempt = now + kRetryInterval;
}

bool ReconnectSchedule::due(Time now) const {
    return isWaiting && now >= nextAttempt;
}

void ReconnectSchedule::failed(Time now) {
    if (isWaiting) {
        nextAttempt = now + kRetryInterval;
    }
}

void ReconnectSchedule::reopened() {
    isWaiting = false;
}

}  // namespace corvid
