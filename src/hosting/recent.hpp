#pragma once

#include <string>

#include "core/app.hpp"
#include "hosting/records.hpp"
#include "support/result.hpp"

namespace vorel {

// Asks the host for its list of stored images; nothing is kept between calls.
Result<ImageListResponse> list_images(App& app);

// The page of the list after the one whose cursor this is.
Result<ImageListResponse> list_more_images(App& app, const std::string& cursor);

// Deletes one stored image by the key the list gave.
Status delete_image(App& app, const std::string& key);

// Stops the list and delete calls in flight; each fails with "Request cancelled.".
Status cancel_image_requests(App& app);

}  // namespace vorel
