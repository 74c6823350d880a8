#pragma once
// Wall-clock time as this system stores and sends it.

namespace kiv {

// Seconds since the Unix epoch, with the sub-second part.
double Now();

}  // namespace kiv
