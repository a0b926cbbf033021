#pragma once

#include "platform/mark_painter.hpp"

namespace vorel::linux_backend {

// Outlines, arrows and text with cairo and Pango, the libraries GTK draws with.
class CairoMarkPainter final : public platform::MarkPainter {
public:
    Status paint(const platform::MutableRgba& pixels, std::span<const platform::PaintedMark> marks) override;
};

}  // namespace vorel::linux_backend
