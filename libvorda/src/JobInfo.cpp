#include "vorda/JobInfo.h"
