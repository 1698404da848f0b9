#include "workspace/app_state.h"  // a foundation header reaching up
