#pragma once
// The framework speaks in the base library's results.
#include "base/result.h"

namespace fw {

using base::err;
using base::Error;
using base::Result;
using base::Status;

}  // namespace fw
