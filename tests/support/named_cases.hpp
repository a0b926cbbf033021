#pragma once

// Table rows print as their names when a case fails. A test file brings this
// in with `using testing::PrintTo;` beside its cases, where GoogleTest finds it.

#include <ostream>

namespace vorel::testing {

template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace vorel::testing
