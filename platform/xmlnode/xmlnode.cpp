#include "xmlnode.h"
