#pragma once

// The messages between the program and its extension in the pages' web
// process. Both sides include this header, so a name cannot drift on one side.
namespace vorel::page_messages {

// Program to page: collect the page's garbage now (the overlay hid and let go
// of its pictures). The extension answers with the same name once done.
inline constexpr const char* release_memory = "vorel.release-memory";

// Program to page: the overlay's picture as RGBA rows in a sealed memory file,
// ahead of the event that shows it. Parameters "(sth)": the address the page
// knows the picture by, its size in bytes, and the file's index in the
// message's descriptor list.
inline constexpr const char* picture = "vorel.picture";

}  // namespace vorel::page_messages
