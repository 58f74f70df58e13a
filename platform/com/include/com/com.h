// The whole component-object layer.
#pragma once

#include "com/bstr.h"
#include "com/category.h"
#include "com/connection.h"
#include "com/creation.h"
#include "com/dispatch.h"
#include "com/errorinfo.h"
#include "com/literal.h"
#include "com/object.h"
#include "com/propbag.h"
#include "com/ptr.h"
#include "com/safearray.h"
#include "com/server.h"
#include "com/types.h"
#include "com/variant.h"
