#pragma once

// The event stream lives below every layer that writes lines; this old name
// stays only until the capture sources take their error reporter passed in.
#include "common/EventStream.hpp"
