#include "event_service_control.h"
