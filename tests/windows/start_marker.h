// The start marker of the tests' copies of the programs (start_marker.cpp).
#pragma once

namespace vek::test {

// Appends the program's name and " ended" to the marker file, as the
// program does when it ends on its own. A test build that ends itself on
// purpose (a crash point) writes it first, so that only an end that came
// from outside is told.
void mark_end();

} // namespace vek::test
