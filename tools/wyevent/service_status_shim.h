/* The back-end queries of event_service_control.h, declared here while the
 * event service lacks them; see service_status_shim.c. */
#ifndef SERVICE_STATUS_SHIM_H
#define SERVICE_STATUS_SHIM_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
  guint clients;
  guint declarations;
  guint subscriptions;
  guint64 events;
  guint64 drops;
} EventServiceStatus;

const gchar *event_service_backend_name(void);
const gchar *event_service_backend_address(void);
gboolean event_service_query_status(EventServiceStatus *status, GError **error);

G_END_DECLS

#endif
