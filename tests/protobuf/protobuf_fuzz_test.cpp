#include "protobuf_harness.h"
