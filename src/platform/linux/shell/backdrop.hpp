#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/shell/view.hpp"
#include "platform/window_system.hpp"

namespace vorel::linux_backend {

// The overlay's picture on its way to the screen: the window paints its own
// copy over the page (converted on another core, in huge pages) until the
// page has drawn the same picture, which it gets as RGBA rows in a sealed
// memory file through our web-process extension, or from the scheme.

// Paints the view's own copy, while it has one, over its page.
void paint_backdrop_over_page(View& view);

// Gives the view a new picture: its own copy unless layered (the window system
// shows it beneath the window), and the page's copy, known to the page as
// picture number `number`. False when there is nothing to show.
bool set_view_backdrop(View& view, const platform::PixelRows& pixels, int scale, bool layered,
                       std::uint64_t number);

// Where the page finds the view's picture; empty when it has none.
std::string backdrop_pixels_url(const View& view);

// Answers a request for a view's picture; false when the request is not for
// one. asking is the view whose page made the request, or null.
bool serve_backdrop_pixels(WebKitURISchemeRequest* request, const View* asking);

// The page has been handed the event that makes it draw the picture: takes
// the view's own copy off once the page's images are on screen.
void uncover_when_drawn(View& view, bool page_told);

// Has the page's extension collect the page's garbage now.
void release_page_memory(WebKitWebView* page);

}  // namespace vorel::linux_backend
