#include <gtest/gtest.h>
#include "lv_test_display.h"
