// The plug-in's type templates: the owning pointers and the sized buffer of the foundation,
// compiled into the plug-in, with the handle owner and the last-error holder reached in the
// plug-in's own namespace.
#pragma once

#include "foundation/log/ErrorHandler.h"
#include "foundation/memory/Buffer.h"
#include "foundation/memory/SharedOwner.h"

namespace Quorvane::System::Types {
using ::CErrorHandler;
using ::CWinHandle;
}  // namespace Quorvane::System::Types
