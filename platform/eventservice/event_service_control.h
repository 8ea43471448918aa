/*
 * event_service_control.h - kept for existing includes: everything of
 * event_service_watch.h (the daemon's extension that tools may use) and of
 * event_service_testing.h (hooks for tests only). New code includes the one
 * it needs.
 */
#ifndef EVENT_SERVICE_CONTROL_H
#define EVENT_SERVICE_CONTROL_H

#include "event_service_testing.h"
#include "event_service_watch.h"

#endif /* EVENT_SERVICE_CONTROL_H */
