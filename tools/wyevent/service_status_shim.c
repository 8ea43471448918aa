/*
 * Stand-in for the back-end queries of event_service_control.h, for a tree
 * whose event service does not have them yet: the in-process service, from
 * its own counts. Built only when the header lacks event_service_query_status.
 */
#include "service_status_shim.h"

#include <event_service_control.h>

const gchar *event_service_backend_name(void) {
  return "embedded";
}

const gchar *event_service_backend_address(void) {
  return NULL;
}

gboolean event_service_query_status(EventServiceStatus *status, GError **error) {
  (void)error;
  EventServiceCounts counts;
  event_service_get_counts(&counts);
  status->clients = 1;
  status->declarations = counts.declarations;
  status->subscriptions = counts.subscriptions;
  status->events = 0;
  status->drops = 0;
  return TRUE;
}
