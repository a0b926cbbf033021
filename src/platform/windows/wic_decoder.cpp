/*
 * Decodes an image held in memory into tightly packed RGBA rows through the Windows Imaging
 * Component. The bytes are wrapped in a stream, a decoder is picked from their content, and its
 * first frame passes through a converter that brings any readable pixel format to 32 bits. A
 * failure at any step returns a message, and the small guard types release whatever was obtained
 * up to then.
 */
#include "platform/windows/wic_decoder.hpp"

#include <windows.h>

#include <wincodec.h>

#include <limits>

namespace vorel::windows_backend {
namespace {

// Owns one COM reference and releases it at the end of the scope. Copying is ruled out because a
// copy would release the same reference a second time.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (m_ptr != nullptr) m_ptr->Release();
    }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    // The slot for an out parameter. Use it only while the pointer is empty: a reference already
    // held would be overwritten without being released.
    T** put() { return &m_ptr; }

private:
    T* m_ptr = nullptr;
};

// COM for this thread for as long as the decode runs.
class ComScope {
public:
    ComScope() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        // Only a successful initialisation is balanced. After RPC_E_CHANGED_MODE this scope added
        // nothing, and uninitialising would take COM from whoever set it up.
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    // Already initialised in another model still lets us use COM.
    [[nodiscard]] bool usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_result;
};

}  // namespace

Result<platform::DecodedImage> WicDecoder::decode(std::span<const std::uint8_t> bytes) {
    // Declared first so that it is destroyed last: the COM pointers below must be released before
    // CoUninitialize runs.
    ComScope com;
    if (!com.usable()) return fail("COM is not available.");
    // The stream takes its length as a DWORD, and a larger size would be cut off silently by the
    // cast.
    if (bytes.size() > std::numeric_limits<DWORD>::max()) return fail("Image too large.");

    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put())))) {
        return fail("No imaging component.");
    }
    // The conditions below stop at the first failure, so each call can rely on the pointers that
    // the calls before it filled in.
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    // The stream only reads the bytes, it never writes them.
    if (FAILED(factory->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                decoder.put())) ||
        FAILED(decoder->GetFrame(0, frame.put()))) {
        return fail("Not an image the imaging component reads.");
    }
    UINT width = 0;
    UINT height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0)
        return fail("Image has no pixels.");
    // This format has straight alpha, so colours come out as stored and not multiplied by their
    // opacity.
    if (FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom))) {
        return fail("Unable to convert the image's pixels.");
    }
    // Computed in 64 bits because CopyPixels takes 32-bit sizes: 40000 by 30000 pixels need
    // 4800000000 bytes, above the limit of 4294967295, and are refused.
    const std::uint64_t stride = std::uint64_t{width} * 4;
    const std::uint64_t total = stride * height;
    if (total > std::numeric_limits<UINT>::max()) return fail("Image too large.");

    platform::DecodedImage out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(total));
    if (FAILED(converter->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(total),
                                     out.rgba.data()))) {
        return fail("Unable to read the image's pixels.");
    }
    // Turns BGRA into RGBA in place. The size is a multiple of four, so i + 2 stays inside the
    // buffer.
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) std::swap(out.rgba[i], out.rgba[i + 2]);
    return out;
}

}  // namespace vorel::windows_backend
