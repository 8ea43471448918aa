#include "wypackage.h"
