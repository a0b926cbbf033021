#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel {

// Pieces of data compressed apart (on several threads) can be sent as one
// deflate stream if every piece but the last stops being final: its last
// block loses the final flag and an empty stored block brings its end to a
// byte boundary, where the next piece starts. The compressor we use cannot
// write a non-final stream itself, so this walks the finished one to find
// where its last block starts and where it ends.
//
// stream holds a complete raw deflate stream of size bytes and has room for
// size + 5. Returns the new length, or 0 if the stream is malformed or does
// not end where size says (then stream is left as it was).
std::size_t unseal_deflate(std::uint8_t* stream, std::size_t size);

}  // namespace vorel
