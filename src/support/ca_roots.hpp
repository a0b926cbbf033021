#pragma once

#include <span>

#include "support/embedded.hpp"

// The public root certificates (PEM) taken from the build machine's
// ca-certificates bundle at build time. The HTTP client trusts these and
// nothing else.
namespace vorel::ca_roots {
std::span<const EmbeddedFile> files();
}
