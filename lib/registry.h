// The two registries: every format handler and every effect handler, in
// the order lookups and the usage text walk them. Each ends with nullptr.
#pragma once

#include "sound.h"

extern const format_handler *const format_list[];
extern const effect_handler *const effect_list[];
