// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace vintrel {

// `bytes` read as UTF-8, with every ill-formed sequence replaced by U+FFFD:
// one replacement for each maximal subpart of a sequence that could have
// been well formed, and one for each byte that cannot begin or continue any
// (lone continuation bytes, C0, C1, F5 to FF). So an overlong form or an
// encoded surrogate gives one U+FFFD per byte, and a character cut short
// gives one. Well-formed text comes back unchanged.
std::string wellFormedUtf8(std::string_view bytes);

} // namespace vintrel
