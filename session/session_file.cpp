#include "session/session_file.h"
