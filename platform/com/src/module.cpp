// The layer's own objects (error info, bags, enumerators, the category manager) count
// toward this module.
#include "com/object.h"

COM_MODULE()
