// Our own inflater for the Deflate64 method of zip archives (no Debian library reads it), which
// also reads plain deflate. Deflate64 differs from deflate in three places: a 64 KiB window,
// length code 285 carrying 16 extra bits on a base of 3, and distance codes 30 and 31.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <functional>

namespace tessard::ota {

// Fills up to `n` bytes, answers how many it gave; 0 means the input has ended.
using InflateInput = std::function<Result<std::size_t>(unsigned char* buf, std::size_t n)>;
// Takes the next piece of output; an error stops the inflater at once with that error.
using InflateOutput = std::function<Status(const unsigned char* data, std::size_t n)>;

enum class InflateFormat { deflate, deflate64 };

// Decodes one raw stream (no header or trailer) up to and including its final block; input after
// it is left unread. Errors: "invalid ..." for a malformed stream, "unexpected end of compressed
// data" when the input ends early, or the output's own error.
Status inflate_raw(InflateFormat format, const InflateInput& input, const InflateOutput& output);

} // namespace tessard::ota
