#include "session/run_history.h"
