// ModBasic: the help call of the container, over the controls' help layer.
#pragma once

#include "controls/win_help.h"

namespace kdxcont::ModBasic {

using vb::HELP_FINDER;
using vb::WinHelpA;

}  // namespace kdxcont::ModBasic
