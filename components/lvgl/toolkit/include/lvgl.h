// The GUI toolkit: the version-7 call surface over our own implementation.
// The enumerations and every prototype the binding wraps come from the API
// facts (generated); lv_types.h holds the structs, lv_core.h the calls a port
// and the widgets need that the binding does not wrap.
#pragma once

#include "lv_conf.h"
#include "lv_api_consts.h"
#include "lv_types.h"
#include "lv_api_funcs.h"
#include "lv_core.h"
